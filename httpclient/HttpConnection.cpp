#include "HttpConnection.h"

HttpConnection::HttpConnection(std::string key, CURL* handle) : m_key(std::move(key)), m_handle(handle) {}
