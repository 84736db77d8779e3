/*
 * Runs HTTP requests on a Poco thread pool. Requests that find no thread wait in a
 * priority-ordered pending list, and identical API calls are folded into one transfer. A request
 * goes from SendRequest through _TryLaunchRequest to the pool. When it ends, the worker calls
 * OnRequestFinished, which either posts to the NotifyQueue for its owner thread to pump or calls
 * OnHttpFinishEvent directly. That removes the request from the running list, starts pending work,
 * and delivers the result inline or through the dispatch loop thread. m_clientMutex guards the
 * running and pending lists, the coalescing tables and the manager, and m_finishedMutex guards the
 * delivery list. Init must run before requests are sent, and Uninit cancels, joins and drains
 * everything.
 */
#include "HttpClient.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <vector>

#include "CookieStore.h"
#include "HttpConnectionManager.h"
#include "HttpHead.h"
#include "HttpSettings.h"
#include "ILogHelper.h"
#include "INetChangeMonitor.h"
#include "IResponseHandler.h"
#include "MultiRequestThread.h"
#include "NotifyQueue.h"
#include "RequestRegisterTable.h"
#include "RequestThread.h"
#include "ResponseHeaderCallback.h"
#include "ResponseHeaderFileNameCallback.h"
#include "SimpleMultiHandler.h"

namespace {

// Seconds a pool thread may stay idle.
constexpr int kIdleThreadSeconds = 60;
// Low-priority work starts only when more than this many threads are free, with one exception: a
// queued low request may also start at exactly this many.
constexpr int kLowPriorityReserve = 10;
// The dispatch loop starts pending work only while this many requests or fewer are running.
constexpr size_t kLoopBusyRunning = 9;
// Requests per group in SendMultiRequest.
constexpr int kGroupSize = 10;

// Timed waits on a mutex are invisible to the thread sanitizer, so the time limit is kept by polling.
bool TryLockFor(std::unique_lock<std::recursive_mutex>& lock, std::chrono::milliseconds limit) {
    // The steady clock ignores wall-clock changes. With a 1 ms sleep, the limit is overshot by at
    // most about one sleep.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

RequestRegisterTable& Table() {
    // One table per process, shared by every client.
    static RequestRegisterTable table;
    return table;
}

}  // namespace

std::mutex HttpClient::s_ipMutex;
std::string HttpClient::m_ip;
std::atomic<int64_t> HttpClient::m_ServerTimeStamp{0};
std::atomic<std::thread::id> HttpClient::m_MainTrdId{std::thread::id()};
std::atomic<INetChangeMonitor*> HttpClient::m_pNetworkMonitor{nullptr};
std::atomic<bool> HttpClient::s_tableCreated{false};

HttpClient::HttpClient(INetChangeMonitor* monitor, ILogHelper* log)
    : m_pool("HttpClient", kMinThreads, kMaxThreads, kIdleThreadSeconds), m_log(log) {
    // A null monitor keeps whatever monitor an earlier client set, because the pointer is static.
    if (monitor != nullptr) m_pNetworkMonitor = monitor;
    // The process-wide table, settings and cookie store are made first, so they outlive every client, even
    // one that is itself a static object: a request the dispatch loop releases while its client stops
    // unregisters there, and one still running reads the settings and may store cookies.
    Table();
    HttpSettings::Current();
    CookieStore::Shared();
}

HttpClient::~HttpClient() { Uninit(); }

bool HttpClient::Init() {
    std::lock_guard lock(m_clientMutex);
    // A repeated Init succeeds without making another manager or loop.
    if (m_bInitialized) return true;
    // A callback that Uninit is waiting for must not start the client again: the new dispatch loop would
    // replace the one being waited for, from that loop's own thread.
    if (m_bStopping) return false;
    auto manager = std::make_shared<HttpConnectionManager>();
    // The flag is set only after the manager is ready, so a failed Init leaves the client stopped
    // and retryable.
    if (!manager->Init()) return false;
    m_connectionManager = manager;
    m_bInitialized = true;
    // The calling thread is remembered as the main thread for the freeze warning in
    // SendRequestAndWait.
    m_MainTrdId = std::this_thread::get_id();
    CreateNotifyWnd();
    // Until some client has reached this point, CreateRequestSerial returns 0.
    s_tableCreated = true;
    // The future is kept so that Uninit can wait for the loop to end.
    m_dispatchLoop = std::async(std::launch::async, [this] { DispatchLoop(); });
    return true;
}

void HttpClient::CreateNotifyWnd() {
    // The queue belongs to the thread that made it. It is rebuilt only when Init runs on a
    // different thread.
    if (m_notifyQueue && m_notifyQueue->IsOwnerThread()) return;
    // Runs when the owner pumps. A finished message carries the serial in both parameters, and
    // OnHttpFinishEvent reads the second.
    m_notifyQueue = std::make_unique<NotifyQueue>([this](uint32_t message, int64_t wParam, int64_t lParam) {
        if (message == kMsgRequestFinished) {
            OnHttpFinishEvent(wParam, lParam);
        } else if (message == kMsgRequestProgress) {
            OnHttpProgressEvent(wParam, lParam);
        }
    });
}

void HttpClient::Uninit() {
    {
        std::lock_guard lock(m_clientMutex);
        if (!m_bInitialized) return;
        m_bInitialized = false;
        // Both flags change under the lock. Launches fail from here on, and a callback cannot call
        // Init again while Uninit waits.
        m_bStopping = true;
        for (auto& request : m_running) {
            // Cancelling running requests keeps the pool join from waiting for whole transfers.
            if (request) request->Cancel();
        }
    }
    // Wakes the dispatch loop so that it sees the cleared flag and leaves.
    m_finishedEvent.notify_all();
    try {
        // Exceptions are swallowed so that teardown continues, also when Uninit runs from the
        // destructor.
        m_pool.joinAll();
        m_pool.stopAll();
    } catch (...) {
    }
    // The loop must be finished before the delivery list is emptied, or it could still be
    // delivering from it.
    if (m_dispatchLoop.valid()) m_dispatchLoop.wait();
    // Requests are moved out under the locks but released only after both locks are dropped, so
    // their destruction never runs under this client's locks.
    std::list<std::shared_ptr<RequestThread>> dropped;
    {
        std::lock_guard finished(m_finishedMutex);
        dropped.splice(dropped.end(), m_finished);
    }
    std::shared_ptr<HttpConnectionManager> manager;
    {
        std::lock_guard lock(m_clientMutex);
        dropped.splice(dropped.end(), m_pending);
        dropped.splice(dropped.end(), m_running);
        m_runningCount = 0;
        m_decorateTable.clear();
        m_decorateCBTable.clear();
        // The manager is taken out under the lock and shut down outside it.
        manager.swap(m_connectionManager);
        // Clearing this flag lets Init start the client again.
        m_bStopping = false;
    }
    dropped.clear();
    if (manager) manager->Uninit();
    std::lock_guard settings(s_ipMutex);
    // Clearing the cached address makes the first SetIp after a restart notify the monitor again.
    m_ip.clear();
}

std::shared_ptr<RequestThread> HttpClient::SendRequest(const HttpHead& head,
                                                       std::shared_ptr<IResponseHandler> handler,
                                                       ProgressFlag flag, bool asChild) {
    // The head is copied, so the caller's object is not kept.
    auto shared = std::make_shared<HttpHead>(head);
    auto request =
        RequestThread::MakeSingleRequest(GetConnectionManager(), shared, handler, this, flag, !asChild);
    if (handler) handler->SetRequest(request);
    if (!asChild) _TryLaunchRequest(request);
    return request;
}

std::shared_ptr<HttpConnectionManager> HttpClient::GetConnectionManager() {
    std::lock_guard lock(m_clientMutex);
    return m_connectionManager;
}

bool HttpClient::_TryLaunchRequest(std::shared_ptr<RequestThread> request) {
    if (!m_bInitialized || !request) return false;
    // A coalesced request counts as launched. Its result reaches it through the serving request's
    // handler.
    if (_NeedDecorate(request)) return true;
    std::lock_guard lock(m_clientMutex);
    // Checked again under the lock, because Uninit may have run after the first check.
    if (!m_bInitialized) return false;
    int available = m_pool.available();
    // With 11 free threads any request starts. With 5, only normal and high priority requests
    // start. With 0, none does.
    if (available > kLowPriorityReserve || (available >= 1 && !request->IsLowPriority())) {
        if (DispatchRequest(request)) return true;
    }
    if (request->IsHighPriority()) {
        // A high-priority request grows the pool by one thread. OnHttpFinishEvent shrinks it again
        // while capacity is above kMaxThreads.
        m_pool.addCapacity(1);
        if (DispatchRequest(request)) return true;
        m_pending.push_back(request);
    } else if (request->IsLowPriority() || m_pending.empty() || !m_pending.back()->IsLowPriority()) {
        m_pending.push_back(request);
    } else {
        auto firstLow = std::find_if(
            m_pending.begin(), m_pending.end(),
            [](const std::shared_ptr<RequestThread>& queued) { return queued->IsLowPriority(); });
        m_pending.insert(firstLow, request);
    }
    request->SetStatus(REQUEST_QUEUED);
    return true;
}

bool HttpClient::DispatchRequest(std::shared_ptr<RequestThread> request) {
    // m_clientMutex is recursive, so callers such as _TryLaunchRequest and DispatchPendingRequest
    // may already hold it here.
    std::lock_guard lock(m_clientMutex);
    if (!m_bInitialized || !request) return false;
    try {
        // Poco's pool throws when no thread can be had, and the caller then queues the request
        // instead.
        m_pool.start(*request);
    } catch (const Poco::Exception&) {
        return false;
    }
    m_running.push_back(std::move(request));
    // The count mirrors the list, because OnHttpFinishEvent and DispatchLoop read it without
    // taking the lock.
    ++m_runningCount;
    return true;
}

void HttpClient::DispatchPendingRequest() {
    std::lock_guard lock(m_clientMutex);
    // Cancelled and empty entries are dropped first, so they cannot block the head of the queue.
    m_pending.remove_if(
        [](const std::shared_ptr<RequestThread>& request) { return !request || request->IsCancel(); });
    while (!m_pending.empty()) {
        int available = m_pool.available();
        if (available <= 0) break;
        std::shared_ptr<RequestThread> request = m_pending.front();
        bool low = request->IsLowPriority();
        // A low-priority head waits while fewer than kLowPriorityReserve threads are free.
        // Everything behind it is also low-priority, so the loop can stop.
        if (available < kLowPriorityReserve && low) break;
        m_pending.pop_front();
        if (!DispatchRequest(request)) {
            // On failure the request goes back to the front, which keeps the queue order.
            m_pending.push_front(request);
            break;
        }
        // At most one low-priority request starts per call. With 12 free threads and [N, L1, L2]
        // pending, N and L1 start and L2 waits for the next call.
        if (low) break;
    }
}

bool HttpClient::_NeedDecorate(const std::shared_ptr<RequestThread>& request) {
    std::shared_ptr<HttpHead> head = request->GetHeader();
    // Only single API calls whose body is kept in memory are shared. Downloads, uploads and
    // discarded bodies always run alone.
    if (!request->IsForSingleAPI() || !head || !head->m_downloadPath.empty() || !head->m_uploadPath.empty() ||
        head->m_bDiscardBody) {
        return false;
    }
    std::string key = head->GetDecoratekey();
    std::shared_ptr<ResponseHeaderCallback> callback = head->GetHeaderCallback();
    // Requests whose header callback skips the body are coalesced through their callbacks in a
    // separate table.
    if (callback && callback->IsSkipBody()) return _NeedDecorateCB(key, callback, request);

    std::shared_ptr<RequestThread> existing;
    std::shared_ptr<IResponseHandler> serving;
    std::shared_ptr<IResponseHandler> waiting = request->GetResponseHandler();
    bool coalesce = false;
    {
        std::lock_guard lock(m_clientMutex);
        auto found = m_decorateTable.find(key);
        if (found == m_decorateTable.end()) {
            // The first request for a key becomes its server and runs.
            m_decorateTable[key] = request;
            return false;
        }
        existing = found->second.lock();
        if (!existing) {
            // The stale entry is dropped and this request runs, without being recorded in its
            // place.
            m_decorateTable.erase(found);
            return false;
        }
        serving = existing->GetResponseHandler();
        // Without handlers on both sides nobody could pass the outcome on: run the request on its own.
        if (!serving || !waiting) return false;
        int64_t stamp = existing->GetHeader()->GetRequestTimeStamp();
        // A stamp below 1 means the request has not been stamped yet and counts as young. With a
        // take-over limit of 30 seconds, a server stamped 40 seconds ago is replaced by the
        // newcomer.
        bool young =
            stamp < 1 || HttpHead::NowSeconds() - stamp < HttpSettings::Current().decorateTakeOverSeconds;
        coalesce = young && !existing->IsCancel();
        // On take-over, the newcomer becomes the key's server while the lock is still held.
        if (!coalesce) found->second = request;
    }
    if (coalesce) {
        // The waiter's handler is attached to the serving handler with the serving head, outside
        // the client lock.
        serving->AddDecorateHandler(waiting, existing->GetHeader());
        return true;
    }
    // On take-over, the newcomer inherits the handlers already waiting on the old server, and the
    // old request is then cancelled.
    waiting->MergeDecorateList(serving);
    existing->Cancel();
    return false;
}

bool HttpClient::_NeedDecorateCB(const std::string& key,
                                 const std::shared_ptr<ResponseHeaderCallback>& callback,
                                 const std::shared_ptr<RequestThread>& request) {
    std::shared_ptr<ResponseHeaderCallback> recorded;
    {
        std::lock_guard lock(m_clientMutex);
        auto found = m_decorateCBTable.find(key);
        if (found != m_decorateCBTable.end()) {
            recorded = found->second.lock();
            // If the recorded callback is gone or has already notified its waiters, it is too late
            // to join. The newcomer is recorded instead and runs.
            if (!recorded || recorded->HasNotifyDecorateCB()) {
                found->second = callback;
                return false;
            }
        }
    }
    // AddDecorateCB may refuse. In that case the request runs alone.
    if (recorded && recorded->AddDecorateCB(callback)) {
        // The request now waits for the serving worker to ask its callback: its Cancel must end that wait.
        request->SetWaitingCallback(callback);
        return true;
    }
    std::lock_guard lock(m_clientMutex);
    // The entry is written only if no other request recorded the key after the lock was released.
    if (m_decorateCBTable.find(key) == m_decorateCBTable.end()) m_decorateCBTable[key] = callback;
    return false;
}

void HttpClient::_RemoveDecorate(const std::shared_ptr<RequestThread>& request) {
    std::shared_ptr<HttpHead> head = request ? request->GetHeader() : nullptr;
    if (!head || !request->IsForSingleAPI() || !head->m_downloadPath.empty() || !head->m_uploadPath.empty())
        return;
    std::shared_ptr<ResponseHeaderCallback> callback = head->GetHeaderCallback();
    // Requests with a file-name callback leave both tables as they are.
    if (std::dynamic_pointer_cast<ResponseHeaderFileNameCallback>(callback)) return;
    std::lock_guard lock(m_clientMutex);
    const std::string& key = head->GetDecoratekey();
    if (callback && callback->IsSkipBody()) {
        auto found = m_decorateCBTable.find(key);
        if (found != m_decorateCBTable.end()) {
            auto recorded = found->second.lock();
            // A callback entry is erased only when it belongs to this request or has expired.
            if (!recorded || recorded == callback) m_decorateCBTable.erase(found);
        }
    }
    // Only the request that serves the key removes it: a request that was taken over leaves its successor.
    auto found = m_decorateTable.find(key);
    if (found != m_decorateTable.end()) {
        auto recorded = found->second.lock();
        if (!recorded || recorded == request) m_decorateTable.erase(found);
    }
}

void HttpClient::OnRequestFinished(std::shared_ptr<RequestThread> request) {
    if (!request) return;
    const int64_t serial = request->GetSerial();
    // A group's end is handled at once on the reporting thread, without going through the queue.
    if (std::dynamic_pointer_cast<MultiRequestThread>(request)) {
        OnHttpFinishEvent(serial, serial);
        if (m_notifyQueue) m_notifyQueue->Withdraw(kMsgRequestProgress, serial, serial);
    } else if (request->IsForSingleAPI()) {
        std::shared_ptr<HttpHead> head = request->GetHeader();
        // OnHttpFinishEvent then runs on the queue owner's thread when that thread pumps.
        if (head && head->m_bNotifyOnMainThread && m_notifyQueue) {
            m_notifyQueue->Post(kMsgRequestFinished, serial, serial);
        } else {
            OnHttpFinishEvent(serial, serial);
            // Its end is delivered: a progress notice still queued would find no request (and an owner
            // that never pumps would keep one per request of a long download).
            if (m_notifyQueue) m_notifyQueue->Withdraw(kMsgRequestProgress, serial, serial);
        }
    } else {
        // Other requests report straight to their handler and are not looked up in the running
        // list.
        NotifyResponse(request);
    }
}

void HttpClient::OnRequestProgress(std::shared_ptr<RequestThread> request) {
    if (!request) return;
    if (request->IsForSingleAPI()) {
        // The handler reads the request's progress when it runs: one queued notice per request suffices.
        if (m_notifyQueue)
            m_notifyQueue->PostLatest(kMsgRequestProgress, request->GetSerial(), request->GetSerial());
    } else {
        NotifyProgress(request);
    }
}

void HttpClient::OnHttpFinishEvent(int64_t /*wParam*/, int64_t serial) {
    // A serial of 0 means none was assigned, so the request cannot be found.
    if (serial == 0) return;
    // Poll rather than block: a queued message must not wait behind a long-held lock when nothing runs.
    std::unique_lock lock(m_clientMutex, std::defer_lock);
    while (!TryLockFor(lock, std::chrono::milliseconds(100))) {
        // If nothing is running, the event is dropped instead of waiting further for the lock.
        if (m_runningCount == 0) return;
    }
    // Uninit ran while this waited, so nothing is delivered.
    if (!m_bInitialized) return;
    std::shared_ptr<RequestThread> request;
    auto found = std::find_if(
        m_running.begin(), m_running.end(),
        [serial](const std::shared_ptr<RequestThread>& r) { return r && r->GetSerial() == serial; });
    if (found != m_running.end()) {
        request = *found;
        // Releasing the request's coalescing entries first lets the next request with the key
        // become its server.
        _RemoveDecorate(request);
        m_running.erase(found);
        --m_runningCount;
    } else {
        // A group run on the caller's thread is not in the running list but still reports its end.
        request = GetRegisterRequest(serial);
    }
    // Gives back one thread that was added for a high-priority request.
    if (m_pool.capacity() > kMaxThreads) m_pool.addCapacity(-1);
    // The freed thread is offered to queued work before the response is delivered.
    DispatchPendingRequest();
    // Handler code runs without the client lock.
    lock.unlock();
    NotifyResponse(request);
}

void HttpClient::OnHttpProgressEvent(int64_t serial, int64_t /*lParam*/) {
    // A progress notice for a request that has already finished finds nothing and does nothing.
    std::shared_ptr<RequestThread> request;
    {
        std::lock_guard lock(m_clientMutex);
        auto found = std::find_if(
            m_running.begin(), m_running.end(),
            [serial](const std::shared_ptr<RequestThread>& r) { return r && r->GetSerial() == serial; });
        if (found != m_running.end()) request = *found;
    }
    if (request) NotifyProgress(request);
}

void HttpClient::Deliver(const std::shared_ptr<RequestThread>& request) {
    std::shared_ptr<IResponseHandler> handler = request->GetResponseHandler();
    if (!handler) return;
    // A throwing OnResponse is turned into one OnError call. Anything thrown by OnError is
    // swallowed, so the worker or loop survives.
    try {
        handler->OnResponse(request->GetStatus(), request->GetResponse());
    } catch (...) {
        try {
            handler->OnError(REQUEST_FAILED, "OnResponse Exception");
        } catch (...) {
        }
    }
}

void HttpClient::NotifyResponse(std::shared_ptr<RequestThread> request) {
    if (!request) return;
    std::shared_ptr<HttpHead> head = request->GetHeader();
    // Only async single-API requests that are neither high-priority nor bound to the main thread
    // are handed to the loop thread. The rest are delivered on the calling thread.
    if (request->IsAsync() && request->IsForSingleAPI() && !request->IsHighPriority() && head &&
        !head->m_bNotifyOnMainThread) {
        {
            std::lock_guard lock(m_finishedMutex);
            m_finished.push_back(std::move(request));
        }
        m_finishedEvent.notify_one();
        return;
    }
    Deliver(request);
}

void HttpClient::NotifyProgress(std::shared_ptr<RequestThread> request) {
    if (!request) return;
    std::shared_ptr<IResponseHandler> handler = request->GetResponseHandler();
    if (!handler) return;
    try {
        // Progress is truncated to a whole number.
        handler->OnProgress(static_cast<int>(request->GetProgress()), request->GetProgressFlag());
    } catch (...) {
    }
}

void HttpClient::DispatchLoop() {
    // The loop ends once Uninit clears the flag.
    while (m_bInitialized) {
        std::shared_ptr<RequestThread> request;
        {
            std::unique_lock lock(m_finishedMutex);
            if (m_finished.empty()) {
                // The wait lasts at most 50 ms, so idle-connection cleanup and pending dispatch
                // still run when no results arrive.
                m_finishedEvent.wait_for(lock, std::chrono::milliseconds(50),
                                         [this] { return !m_finished.empty() || !m_bInitialized; });
            }
            if (!m_finished.empty()) {
                request = std::move(m_finished.front());
                m_finished.pop_front();
            }
        }
        if (request) {
            Deliver(request);
            request.reset();
            // After each delivery the loop pauses 1 ms and skips the upkeep below while results
            // keep coming.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (!m_bInitialized) break;
        if (std::shared_ptr<HttpConnectionManager> manager = GetConnectionManager())
            manager->RemoveIdleConnections();
        // This backs up the dispatch done on finish events while few requests are running.
        if (m_runningCount <= kLoopBusyRunning && GetPendingCount() > 0) DispatchPendingRequest();
    }
}

size_t HttpClient::PumpNotifyEvents(std::chrono::milliseconds maxWait) {
    return m_notifyQueue ? m_notifyQueue->Pump(maxWait) : 0;
}

size_t HttpClient::QueuedNotifyEvents() { return m_notifyQueue ? m_notifyQueue->Queued() : 0; }

size_t HttpClient::GetPendingCount() {
    std::lock_guard lock(m_clientMutex);
    return m_pending.size();
}

std::vector<int64_t> HttpClient::GetPendingSerials() {
    std::lock_guard lock(m_clientMutex);
    std::vector<int64_t> serials;
    for (const auto& request : m_pending) serials.push_back(request->GetSerial());
    return serials;
}

int HttpClient::GetPoolCapacity() {
    std::lock_guard lock(m_clientMutex);
    return m_pool.capacity();
}

RequestStatus HttpClient::SendRequestAndWait(const HttpHead& head, std::string& response) {
    // The warning is logged only after Init has run and only on the thread that called it.
    if (m_MainTrdId.load() != std::thread::id() && m_MainTrdId.load() == std::this_thread::get_id() &&
        m_log) {
        m_log->OnLog("Freeze Warning : Send sync request in UI thread: " + head.m_url);
    }
    if (!m_bInitialized) return REQUEST_NOT_INITIALIZED;
    // A low-priority synchronous request is refused while anything is queued.
    if (head.m_bLowPriority && GetPendingCount() > 0) return REQUEST_BUSY;
    auto shared = std::make_shared<HttpHead>(head);
    // The request has no handler and no client, and its result is read directly after run.
    auto request = RequestThread::MakeSingleRequest(GetConnectionManager(), shared, nullptr, nullptr,
                                                    PROGRESS_NONE, true);
    // Making the request may already have marked it cancelled.
    if (request->IsCancel() || !m_bInitialized) return REQUEST_SKIPPED;
    request->SetAsync(false);
    {
        std::lock_guard lock(m_clientMutex);
        // Listing it as running lets Uninit cancel it.
        m_running.push_back(request);
        ++m_runningCount;
    }
    auto started = std::chrono::steady_clock::now();
    // The request runs and blocks on this thread.
    request->run();
    {
        std::lock_guard lock(m_clientMutex);
        // It is removed only if it is still listed, because Uninit may have taken the list
        // meanwhile.
        auto found = std::find(m_running.begin(), m_running.end(), request);
        if (found != m_running.end()) {
            m_running.erase(found);
            --m_runningCount;
        }
    }
    response = request->GetResponse();
    RequestStatus status = request->GetStatus();
    // Whole seconds, so a request shorter than a second shows 0.
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    if (status != REQUEST_SUCCEEDED && m_log) {
        std::string text = "Sync Request completed, status [" + std::to_string(static_cast<int>(status)) +
                           "], cost [" + std::to_string(seconds) + "s]\n";
        text += "Sync Client request : " +
                (shared->m_urlLogFilter ? shared->m_urlLogFilter(shared->m_url) : shared->m_url) + "\n";
        text += "Sync Client request-id : " + shared->m_requestId + "\n";
        if (!shared->m_postData.empty()) {
            text += "Sync Post data: " +
                    (shared->m_postDataLogFilter ? shared->m_postDataLogFilter(shared->m_postData)
                                                 : shared->m_postData) +
                    "\n";
        }
        text += "Sync Response Content: " + response + "\n";
        text += "Sync Response header: \n" + request->GetResponseHeaderStr() + "\n";
        std::string ip = request->GetDestIp();
        if (!ip.empty()) text += "Server ip: " + ip + "\n";
        text += "Sync Response error: [" + request->GetErrMsg() + "]";
        m_log->OnLog(text);
    }
    return status;
}

std::shared_ptr<MultiRequestThread> HttpClient::SendMultiRequest(
    std::list<std::shared_ptr<RequestThread>>& requests, std::shared_ptr<SimpleMultiHandler> handler,
    bool async, int /*groupSize*/) {
    // An empty list returns null and sends nothing.
    if (requests.empty()) return nullptr;
    std::shared_ptr<MultiRequestThread> first;
    while (!requests.empty()) {
        auto group = MultiRequestThread::MakeMultiRequest(GetConnectionManager(), handler, this);
        if (!first) {
            first = group;
        } else {
            // Later groups become children of the first, and only the first is returned.
            first->AddChildRequest(group);
        }
        std::list<std::shared_ptr<RequestThread>> members;
        // The caller's list is emptied in chunks: 25 requests give groups of 10, 10 and 5.
        for (int i = 0; i < kGroupSize && !requests.empty(); ++i) {
            members.push_back(std::move(requests.front()));
            requests.pop_front();
        }
        group->AddRequest(members);
        group->SetAsync(async);
        if (async) {
            _TryLaunchRequest(group);
        } else {
            // Synchronous groups run one after another on this thread.
            group->run();
        }
    }
    return first;
}

// Returns 0 until some client has been initialised.
int64_t HttpClient::CreateRequestSerial() { return s_tableCreated ? Table().CreateSerial() : 0; }

void HttpClient::RegisterRequest(std::shared_ptr<RequestThread> request) {
    // Requests with serial 0 are never registered.
    if (request && request->GetSerial() != 0) Table().Register(request, request->GetSerial());
}

void HttpClient::UnregisterRequest(int64_t serial) {
    if (serial != 0) Table().Unregister(serial);
}

std::shared_ptr<RequestThread> HttpClient::GetRegisterRequest(int64_t serial) { return Table().Find(serial); }

void HttpClient::SetUserAgent(const std::string& agent) {
    HttpSettings::Update([&agent](HttpSettings::Values& values) { values.userAgent = agent; });
}

std::string HttpClient::GetUserAgent() { return HttpSettings::Current().userAgent; }

void HttpClient::SetLanguage(const std::string& language) {
    HttpSettings::Update([&language](HttpSettings::Values& values) { values.language = language; });
}

std::string HttpClient::GetLanguage() { return HttpSettings::Current().language; }

void HttpClient::SetProxyServer(const std::string& server, const std::string& user,
                                const std::string& password) {
    HttpSettings::Update([&](HttpSettings::Values& values) {
        values.proxyServer = server;
        values.proxyUser = user;
        values.proxyPassword = password;
    });
}

std::string HttpClient::GetProxyServer() { return HttpSettings::Current().proxyServer; }

std::string HttpClient::GetProxyUser() { return HttpSettings::Current().proxyUser; }

std::string HttpClient::GetProxyPassword() { return HttpSettings::Current().proxyPassword; }

void HttpClient::SetRootPath(const std::string& root) {
    // The root is joined without a separator, so "/data/" gives "/data/cookie.txt" and "/data"
    // gives "/datacookie.txt".
    HttpSettings::Update([&root](HttpSettings::Values& values) { values.cookiePath = root + "cookie.txt"; });
}

std::string HttpClient::GetCookiePath() { return HttpSettings::Current().cookiePath; }

std::string HttpClient::GetIp() {
    std::lock_guard lock(s_ipMutex);
    return m_ip;
}

void HttpClient::SetIp(const std::string& ip, const std::string& url) {
    // The local address is not tracked while the store holds no cookies.
    if (CookieStore::Shared().IsEmpty()) return;
    INetChangeMonitor* monitor = m_pNetworkMonitor;
    if (ip.empty() || monitor == nullptr) return;
    {
        std::lock_guard lock(s_ipMutex);
        // Only a change is reported, and the monitor is called after the lock is released.
        if (ip == m_ip) return;
        m_ip = ip;
    }
    monitor->OnLocalIpChanged(ip, url);
}

void HttpClient::AdjustServerTimeStamp(const std::string& date) {
    if (date.empty()) return;
    Poco::DateTime parsed;
    int tzd = 0;
    try {
        // tryParse detects the date format. A parse failure or exception leaves the last stamp
        // unchanged.
        if (!Poco::DateTimeParser::tryParse(date, parsed, tzd)) return;
        parsed.makeUTC(tzd);
        m_ServerTimeStamp = parsed.timestamp().epochTime();
    } catch (...) {
    }
}

int64_t HttpClient::GetServerTimestamp() {
    int64_t stamp = m_ServerTimeStamp;
    // Until a server date has been parsed, the local clock is used.
    return stamp > 0 ? stamp : HttpHead::NowSeconds();
}

bool HttpClient::AddCookieValue(const std::string& name, const std::string& value, int64_t expireTime) {
    return CookieStore::Shared().Add(name, value, expireTime);
}

bool HttpClient::GetCookieValue(const std::string& name, std::string& value) {
    return CookieStore::Shared().Get(name, value);
}

bool HttpClient::GetCookieStr(std::string& text) { return CookieStore::Shared().GetText(text); }

void HttpClient::ClearCookie() { CookieStore::Shared().Clear(); }

void HttpClient::LoadCookieFromCurl(curl_slist* list) { CookieStore::Shared().LoadFromCurl(list); }

void HttpClient::SetCookieExpireKey(const std::string& key) { CookieStore::Shared().SetExpireKey(key); }

int64_t HttpClient::GetCookieExpireTime() { return CookieStore::Shared().GetExpireTime(); }
