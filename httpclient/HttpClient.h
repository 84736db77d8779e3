#pragma once

#include <Poco/ThreadPool.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IRequestProgressIndicator.h"
#include "RequestStatus.h"

class HttpConnectionManager;
class HttpHead;
class ILogHelper;
class INetChangeMonitor;
class IResponseHandler;
class MultiRequestThread;
class NotifyQueue;
class RequestThread;
class ResponseHeaderCallback;
class SimpleMultiHandler;

// The object through which the application sends requests. Owns a worker pool (2 to 20 threads), the
// pending queue (high, normal, low priority), the running list, the coalescing tables that fold identical
// requests into one transfer, a dispatch loop that delivers completions, and a notification queue owned by
// the thread that called Init: completions of requests that ask for main-thread delivery, and progress,
// reach their handlers only when that thread calls PumpNotifyEvents. The serial table is static; the
// static settings and cookie calls forward to the process-wide HttpSettings and CookieStore. Any thread
// may send; Init/Uninit come from the owning thread. Handlers are never called while a client lock is
// held. The destructor shuts the client down if the application did not call Uninit.
//
// "Decorate" in the names below (and in IDecorateHandler, GetDecoratekey) means coalesce: an identical
// request that arrives while one is running is not sent again but gets the running one's answer.
class HttpClient : public IRequestProgressIndicator {
public:
    static constexpr uint32_t kMsgRequestFinished = 1024 + 2000;
    static constexpr uint32_t kMsgRequestProgress = 1024 + 2001;
    static constexpr int kMinThreads = 2;
    static constexpr int kMaxThreads = 20;

    // Neither pointer is owned; both must outlive the client. A null monitor keeps the previous one.
    HttpClient(INetChangeMonitor* monitor, ILogHelper* log);
    ~HttpClient() override;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // False when the connections cannot be set up, or while Uninit runs (a callback it waits for cannot
    // start the client again).
    bool Init();
    // Cancels running requests, waits for the pool and the dispatch loop, drops queued requests without
    // callbacks.
    void Uninit();
    bool IsInitialized() const { return m_bInitialized; }

    std::shared_ptr<RequestThread> SendRequest(const HttpHead& head,
                                               std::shared_ptr<IResponseHandler> handler,
                                               ProgressFlag flag = PROGRESS_NONE, bool asChild = false);
    // Runs the request on the calling thread (blocks) and answers its status.
    RequestStatus SendRequestAndWait(const HttpHead& head, std::string& response);
    // Runs children made with SendRequest(..., asChild = true) in groups of ten; answers the first group.
    std::shared_ptr<MultiRequestThread> SendMultiRequest(std::list<std::shared_ptr<RequestThread>>& requests,
                                                         std::shared_ptr<SimpleMultiHandler> handler,
                                                         bool async, int groupSize);
    bool DispatchRequest(std::shared_ptr<RequestThread> request);
    void DispatchPendingRequest();

    void OnRequestFinished(std::shared_ptr<RequestThread> request) override;
    void OnRequestProgress(std::shared_ptr<RequestThread> request) override;
    void OnHttpFinishEvent(int64_t wParam, int64_t serial);
    void OnHttpProgressEvent(int64_t serial, int64_t lParam);
    void NotifyResponse(std::shared_ptr<RequestThread> request);
    void NotifyProgress(std::shared_ptr<RequestThread> request);

    // The Init thread's message pump: handles queued completions and progress; answers how many.
    size_t PumpNotifyEvents(std::chrono::milliseconds maxWait);
    // Notices waiting for the owning thread to pump: at most one progress notice per running request,
    // plus the ends of requests that asked for main-thread delivery.
    size_t QueuedNotifyEvents();

    size_t GetPendingCount();
    // Serials of the pending queue, front first.
    std::vector<int64_t> GetPendingSerials();
    size_t GetRunningCount() const { return m_runningCount; }
    int GetPoolCapacity();
    std::shared_ptr<HttpConnectionManager> GetConnectionManager();

    // Serial table.
    static int64_t CreateRequestSerial();
    static void RegisterRequest(std::shared_ptr<RequestThread> request);
    static void UnregisterRequest(int64_t serial);
    static std::shared_ptr<RequestThread> GetRegisterRequest(int64_t serial);

    // Process-wide settings, kept in HttpSettings.
    static void SetUserAgent(const std::string& agent);
    static std::string GetUserAgent();
    static void SetLanguage(const std::string& language);
    static std::string GetLanguage();
    static void SetProxyServer(const std::string& server, const std::string& user,
                               const std::string& password);
    static std::string GetProxyServer();
    static std::string GetProxyUser();
    static std::string GetProxyPassword();
    // The cookie file becomes root + "cookie.txt" (no separator is inserted).
    static void SetRootPath(const std::string& root);
    static std::string GetCookiePath();
    static std::string GetIp();
    static void SetIp(const std::string& ip, const std::string& url);
    static void AdjustServerTimeStamp(const std::string& date);
    static int64_t GetServerTimestamp();

    // The process-wide CookieStore.
    static bool AddCookieValue(const std::string& name, const std::string& value, int64_t expireTime);
    static bool GetCookieValue(const std::string& name, std::string& value);
    static bool GetCookieStr(std::string& text);
    static void ClearCookie();
    // Frees the list.
    static void LoadCookieFromCurl(curl_slist* list);
    static void SetCookieExpireKey(const std::string& key);
    static int64_t GetCookieExpireTime();

private:
    // Reserved name (leading underscore) kept on purpose: the interface fixes it.
    bool _TryLaunchRequest(std::shared_ptr<RequestThread> request);
    // Reserved name (leading underscore) kept on purpose: the interface fixes it.
    // True when a running identical request will answer this one too.
    bool _NeedDecorate(const std::shared_ptr<RequestThread>& request);
    // Reserved name (leading underscore) kept on purpose: the interface fixes it.
    // The same for header-only requests, which coalesce on their header callbacks.
    bool _NeedDecorateCB(const std::string& key, const std::shared_ptr<ResponseHeaderCallback>& callback,
                         const std::shared_ptr<RequestThread>& request);
    // Reserved name (leading underscore) kept on purpose: the interface fixes it.
    void _RemoveDecorate(const std::shared_ptr<RequestThread>& request);
    void CreateNotifyWnd();
    void DispatchLoop();
    void Deliver(const std::shared_ptr<RequestThread>& request);

    Poco::ThreadPool m_pool;
    std::list<std::shared_ptr<RequestThread>> m_pending;
    std::map<std::string, std::weak_ptr<RequestThread>> m_decorateTable;
    std::map<std::string, std::weak_ptr<ResponseHeaderCallback>> m_decorateCBTable;
    std::list<std::shared_ptr<RequestThread>> m_running;
    std::atomic<size_t> m_runningCount{0};
    std::recursive_mutex m_clientMutex;
    std::atomic<bool> m_bInitialized{false};
    bool m_bStopping = false;  // guarded by m_clientMutex; Uninit is between its first and last step
    std::unique_ptr<NotifyQueue> m_notifyQueue;
    std::future<void> m_dispatchLoop;
    std::list<std::shared_ptr<RequestThread>> m_finished;
    std::mutex m_finishedMutex;
    std::condition_variable m_finishedEvent;
    std::shared_ptr<HttpConnectionManager> m_connectionManager;
    ILogHelper* m_log;  // not owned; outlives this object

    static std::mutex s_ipMutex;  // guards m_ip
    static std::string m_ip;
    static std::atomic<int64_t> m_ServerTimeStamp;
    static std::atomic<std::thread::id> m_MainTrdId;
    static std::atomic<INetChangeMonitor*> m_pNetworkMonitor;
    static std::atomic<bool> s_tableCreated;
};
