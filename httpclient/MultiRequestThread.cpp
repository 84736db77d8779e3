/*
 * Runs a group of requests together on one libcurl multi handle. Members are added before the
 * group starts, and child groups with a weakly held parent form a tree that Cancel spreads down.
 * run() maps each easy handle to its member, drives the multi handle until every mapping is
 * resolved, re-adds handles that follow a redirect, and fails whatever is left when waiting
 * breaks.
 */
#include "MultiRequestThread.h"

#include "HttpClient.h"
#include "IRequestProgressIndicator.h"

namespace {

struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

}  // namespace

MultiRequestThread::MultiRequestThread(ConstructToken token, std::shared_ptr<HttpConnectionManager> manager,
                                       std::shared_ptr<IResponseHandler> handler,
                                       IRequestProgressIndicator* indicator)
    : RequestThread(token, std::move(manager), nullptr, std::move(handler), indicator, PROGRESS_NONE, false) {
}

std::shared_ptr<MultiRequestThread> MultiRequestThread::MakeMultiRequest(
    std::shared_ptr<HttpConnectionManager> manager, std::shared_ptr<IResponseHandler> handler,
    IRequestProgressIndicator* indicator) {
    auto group = std::make_shared<MultiRequestThread>(ConstructToken{}, std::move(manager),
                                                      std::move(handler), indicator);
    // Creating through this function puts the group in a shared_ptr, which AddChildRequest's
    // shared_from_this needs, and registers it with HttpClient.
    HttpClient::RegisterRequest(group);
    return group;
}

bool MultiRequestThread::AddRequest(std::list<std::shared_ptr<RequestThread>>& requests) {
    // Only a group that has not started takes members, and an empty list is refused. splice moves
    // the members, leaving the caller's list empty.
    if (requests.empty() || m_status != REQUEST_CREATED) return false;
    std::lock_guard lock(m_groupMutex);
    m_requests.splice(m_requests.end(), requests);
    return true;
}

void MultiRequestThread::AddChildRequest(std::shared_ptr<MultiRequestThread> child) {
    if (!child) return;
    // The child links back to this group, while the group keeps the child only weakly, so
    // GetChildRequests skips children already destroyed.
    child->SetParentRequest(std::static_pointer_cast<MultiRequestThread>(shared_from_this()));
    std::lock_guard lock(m_groupMutex);
    m_childGroups.push_back(child);
}

void MultiRequestThread::SetParentRequest(std::shared_ptr<MultiRequestThread> parent) {
    std::lock_guard lock(m_groupMutex);
    m_parent = parent;
}

std::shared_ptr<MultiRequestThread> MultiRequestThread::GetParentRequest() {
    std::lock_guard lock(m_groupMutex);
    return m_parent.lock();
}

size_t MultiRequestThread::GetRequestCount() {
    std::lock_guard lock(m_groupMutex);
    return m_requests.size();
}

std::list<std::shared_ptr<MultiRequestThread>> MultiRequestThread::GetChildRequests() {
    std::lock_guard lock(m_groupMutex);
    std::list<std::shared_ptr<MultiRequestThread>> children;
    for (auto& weak : m_childGroups) {
        if (auto child = weak.lock()) children.push_back(child);
    }
    return children;
}

void MultiRequestThread::Cancel() {
    // Children are cancelled first, then members from a copy taken under the lock, so no member's
    // Cancel runs with m_groupMutex held.
    for (auto& child : GetChildRequests()) child->Cancel();
    std::list<std::shared_ptr<RequestThread>> members;
    {
        std::lock_guard lock(m_groupMutex);
        members = m_requests;
    }
    for (auto& member : members) {
        if (member) member->Cancel();
    }
    RequestThread::Cancel();
}

void MultiRequestThread::run() {
    // Holds the group alive until ReportFinished, even if every other owner lets go during the
    // run.
    std::shared_ptr<RequestThread> keepAlive = weak_from_this().lock();
    m_self = weak_from_this();
    try {
        m_status = REQUEST_RUNNING;
        std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
        std::list<std::shared_ptr<RequestThread>> members;
        {
            std::lock_guard lock(m_groupMutex);
            members = m_requests;
        }
        if (multi && !m_bCancel) {
            for (auto& member : members) {
                // A member that fails to prepare or has no easy handle is skipped and never
                // reports from this loop.
                if (!member || !member->Prepare()) continue;
                CURL* handle = member->Handle();
                if (handle == nullptr) continue;
                m_handleMap[handle] = member;
                member->StampRequest();
                curl_multi_add_handle(multi.get(), handle);
            }
            curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
            int running = 0;
            bool failed = false;
            while (!m_handleMap.empty()) {
                curl_multi_perform(multi.get(), &running);
                bool readded = false;
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                    if (message->msg != CURLMSG_DONE) continue;
                    CURL* handle = message->easy_handle;
                    CURLcode result = message->data.result;
                    curl_multi_remove_handle(multi.get(), handle);
                    auto found = m_handleMap.find(handle);
                    if (found == m_handleMap.end()) continue;
                    std::shared_ptr<RequestThread> member = found->second;
                    // A redirect restarts the same handle in the multi set. The member stays
                    // mapped, and readded records that work is still pending.
                    if (member->FollowRedirect(result)) {
                        member->BeginAttempt();
                        readded = curl_multi_add_handle(multi.get(), handle) == CURLM_OK || readded;
                        continue;
                    }
                    m_handleMap.erase(found);
                    // Only finished, non-redirected members are unmapped, so the loop ends once
                    // every mapped handle has reported.
                    member->HandleResponse(result);
                }
                // Nothing running and nothing re-added: what is still mapped never started.
                if (m_handleMap.empty() || (running == 0 && !readded)) break;
                // Sleeps until there is socket activity or kWaitMs passes; a failing wait abandons
                // the loop.
                if (curl_multi_wait(multi.get(), nullptr, 0, static_cast<int>(kWaitMs), nullptr) !=
                    CURLM_OK) {
                    failed = true;
                    break;
                }
            }
            // Members still attached after a failed wait are ended as failures so each one reports.
            for (auto& [handle, member] : m_handleMap) {
                curl_multi_remove_handle(multi.get(), handle);
                member->HandleResponse(CURLE_RECV_ERROR);
            }
            // The group's status tells only whether the loop ran to its end, not whether its
            // members succeeded.
            m_status = failed ? REQUEST_FAILED : REQUEST_SUCCEEDED;
        } else {
            // Reached when the group was cancelled before starting or the multi handle could not
            // be created.
            m_status = m_bCancel ? REQUEST_CANCELED : REQUEST_FAILED;
        }
        m_handleMap.clear();
        {
            std::lock_guard lock(m_groupMutex);
            m_requests.clear();
        }
    } catch (...) {
        // Any exception ends the group as failed; ReportFinished below still runs.
        m_status = REQUEST_FAILED;
        m_handleMap.clear();
    }
    ReportFinished();
}
