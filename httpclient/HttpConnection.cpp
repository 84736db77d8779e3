/*
 * Builds a connection from its key, an owned easy handle and an optional share.
 */
#include "HttpConnection.h"

#include "CurlShare.h"

HttpConnection::HttpConnection(std::string key, net::CurlHandle handle, std::shared_ptr<CurlShare> share)
    : m_key(std::move(key)), m_share(std::move(share)), m_handle(std::move(handle)) {}
