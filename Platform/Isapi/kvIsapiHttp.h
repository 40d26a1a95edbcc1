// The request and response objects of the web request layer over an extension control
// block: TIsapiRequest reads what the server tells about the request, TIsapiResponse
// sends the answer through the block's callbacks.
#pragma once

#include "Isapi/kvIsapi.h"
#include "Web/kvWebRequest.h"
#include "Web/kvWebResponse.h"

namespace kv::isapi {

// A server variable of the request; empty when the server does not know it.
std::string ServerVariable(EXTENSION_CONTROL_BLOCK* ecb, const char* name);

class TIsapiRequest : public web::TWebRequest {
public:
    explicit TIsapiRequest(EXTENSION_CONTROL_BLOCK* ecb);
    EXTENSION_CONTROL_BLOCK* ECB() const { return ecb_; }

protected:
    // Raises EWebRequestRefused when the server cannot read the body: 408 when it came too
    // slowly, 413 when it grew past the server's limit, 400 otherwise.
    std::size_t DoReadClient(void* buffer, std::size_t size) override;

private:
    EXTENSION_CONTROL_BLOCK* ecb_;
};

class TIsapiResponse : public web::TWebResponse {
public:
    TIsapiResponse(TIsapiRequest& request, EXTENSION_CONTROL_BLOCK* ecb);

protected:
    // Sends status and headers with a Content-Length (the stream's remaining size
    // when it can tell it; otherwise the server frames the body), then the body in
    // pieces of 64 KiB. Raises EWebBrokerException when the client has gone.
    void DoSendResponse() override;

private:
    EXTENSION_CONTROL_BLOCK* ecb_;
};

}  // namespace kv::isapi
