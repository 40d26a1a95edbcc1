// An extension control block without a server: records what an extension sends and
// when it reports a request done.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "Isapi/kvIsapi.h"

namespace kvtest {

struct FakeEcb {
    EXTENSION_CONTROL_BLOCK ecb{};
    std::string method = "GET", script = "/test.dll", pathInfo = "/", query, contentType;
    std::string body;  // comes whole with the block
    std::map<std::string, std::string> variables;

    std::mutex mutex;
    std::condition_variable changed;
    std::string status, header, sent;
    int doneCount = 0;
    DWORD doneStatus = 0;

    FakeEcb() {
        ecb.cbSize = sizeof ecb;
        ecb.ConnID = this;
        ecb.GetServerVariable = [](HCONN c, const char* name, void* buffer, DWORD* size) -> BOOL {
            auto* self = static_cast<FakeEcb*>(c);
            auto it = self->variables.find(name);
            if (it == self->variables.end()) return errno = ENOENT, FALSE;
            if (*size < it->second.size() + 1)
                return *size = static_cast<DWORD>(it->second.size() + 1), errno = ENOBUFS, FALSE;
            std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
            *size = static_cast<DWORD>(it->second.size() + 1);
            return TRUE;
        };
        ecb.WriteClient = [](HCONN c, const void* data, DWORD* bytes, DWORD) -> BOOL {
            auto* self = static_cast<FakeEcb*>(c);
            std::lock_guard lock(self->mutex);
            self->sent.append(static_cast<const char*>(data), *bytes);
            return TRUE;
        };
        ecb.ReadClient = [](HCONN, void*, DWORD* size) -> BOOL {
            *size = 0;
            return TRUE;
        };
        ecb.ServerSupportFunction = [](HCONN c, DWORD request, void* buffer, DWORD*, DWORD*) -> BOOL {
            auto* self = static_cast<FakeEcb*>(c);
            std::lock_guard lock(self->mutex);
            if (request == HSE_REQ_SEND_RESPONSE_HEADER_EX) {
                auto* info = static_cast<HSE_SEND_HEADER_EX_INFO*>(buffer);
                self->status.assign(info->pszStatus, info->cchStatus);
                self->header.assign(info->pszHeader, info->cchHeader);
                return TRUE;
            }
            if (request == HSE_REQ_DONE_WITH_SESSION) {
                ++self->doneCount;
                self->doneStatus = buffer ? *static_cast<DWORD*>(buffer) : HSE_STATUS_SUCCESS;
                self->changed.notify_all();
                return TRUE;
            }
            return errno = EINVAL, FALSE;
        };
    }
    FakeEcb(const FakeEcb&) = delete;

    EXTENSION_CONTROL_BLOCK* Block() {
        ecb.lpszMethod = method.c_str();
        ecb.lpszScriptName = script.c_str();
        ecb.lpszPathInfo = pathInfo.c_str();
        ecb.lpszQueryString = query.c_str();
        ecb.lpszContentType = contentType.c_str();
        ecb.cbTotalBytes = ecb.cbAvailable = body.size();
        ecb.lpbData = reinterpret_cast<const unsigned char*>(body.data());
        return &ecb;
    }

    // Waits until the request was reported done (at most a minute).
    bool WaitDone() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return doneCount > 0; });
    }
};

}  // namespace kvtest
