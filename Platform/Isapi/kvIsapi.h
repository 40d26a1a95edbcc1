/* The interface between kvhost and its web server extensions.
 *
 * An extension is a shared object that exports three C functions:
 *
 *   BOOL  GetExtensionVersion(HSE_VERSION_INFO* pVer);       once, after loading
 *   DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB);  once per request
 *   BOOL  TerminateExtension(DWORD dwFlags);                  once, before unloading
 *
 * and may export a fourth, which the server asks once after loading:
 *
 *   BOOL  kvExtensionQueuesRequests(void);
 *
 * TRUE promises that HttpExtensionProc never waits for the client: it hands the request
 * to threads of the extension's own (answering HSE_STATUS_PENDING) or answers at once,
 * without ReadClient and with no more than the gathering takes. The server then calls it
 * on the thread that read the request; otherwise on threads kept for extension calls.
 *
 * For every request the server fills an extension control block and calls
 * HttpExtensionProc. The extension answers through the callbacks of the block:
 * ServerSupportFunction sends the status and the headers (or a redirect), WriteClient
 * sends body bytes, ReadClient reads the part of the request body that did not come
 * with the block, as it arrives.
 *
 * The server reads a body of up to 1 MiB itself before it calls the extension, and
 * hands it over whole with the block (a chunked one with its length, once it has read
 * its end). Of a longer body the block holds nothing when its length is declared and
 * the first MiB when it is chunked; the extension reads the rest with ReadClient or
 * leaves it unread, and the server then closes the connection after the answer (which
 * says so) instead of reading the rest. A client that asked for "100 Continue" gets it
 * when the server begins to read the body: before the call for the bodies it reads
 * itself, at the first ReadClient for a longer one. A chunked body that did not end
 * within the first MiB has the total length HSE_UNKNOWN_LENGTH and ends when ReadClient
 * answers 0 bytes. A chunked body that grows past the server's limit fails ReadClient with EFBIG,
 * and a body that comes too slowly (a read waits at most the I/O time-out, and the body
 * as a whole must keep the server's minimum average rate) with ETIMEDOUT; the server
 * then answers 413 or 408 in place of the extension's answer if none has begun yet.
 *
 * Answers are streamed: the server gathers small pieces (up to 64 KiB, with the header)
 * and sends them together, and a WriteClient that fills the gathering waits until the
 * connection has taken it.
 *
 * HttpExtensionProc answers HSE_STATUS_SUCCESS when the request is done, or
 * HSE_STATUS_PENDING when the extension goes on with it on a thread of its own; it
 * then calls ServerSupportFunction(HSE_REQ_DONE_WITH_SESSION) exactly once when it
 * has finished, and the block stays valid until that call. HSE_STATUS_ERROR tells the
 * server that the request failed; when nothing was sent yet the server answers 500.
 *
 * Callbacks may be called from any thread, one at a time per request. A callback that
 * fails answers FALSE and sets errno: EINVAL for a bad argument, a malformed status or
 * header block, or more body bytes than the declared Content-Length; ENOENT for an
 * unknown server variable; ENOBUFS for a buffer that is too small (the needed size,
 * with the terminating NUL, is then stored in *lpdwSize); EPIPE when the client has
 * gone away; ETIMEDOUT when the rest of the body did not come in time; EFBIG when a
 * body of unknown length grew past the server's limit; EDEADLK when an extension that
 * promised never to wait for the client calls ReadClient, or writes more than is
 * gathered, inside HttpExtensionProc.
 *
 * The server frames the body itself: with the Content-Length that the header block
 * gives, or chunked without one (to an HTTP/1.0 client: up to the end of the
 * connection). It adds Date, Server and Connection and drops those of the extension,
 * with Transfer-Encoding and Keep-Alive. A response whose body falls short of its
 * Content-Length ends its connection.
 */
#ifndef KV_ISAPI_H
#define KV_ISAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef uint32_t DWORD;
typedef void* HCONN;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Marks the three entry points of an extension as exported. */
#define KV_ISAPI_EXPORT __attribute__((visibility("default")))

#define HSE_VERSION_MAJOR 8
#define HSE_VERSION_MINOR 0
#define HSE_VERSION ((HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR)
#define HSE_MAX_EXT_DLL_NAME_LEN 256
#define HSE_LOG_BUFFER_LEN 80

/* Answers of HttpExtensionProc. */
#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2
#define HSE_STATUS_PENDING 3
#define HSE_STATUS_ERROR 4

/* cbTotalBytes of a body whose length is not known in advance (a chunked body). */
#define HSE_UNKNOWN_LENGTH 0xFFFFFFFFu

/* Requests of ServerSupportFunction. */
#define HSE_REQ_SEND_URL_REDIRECT_RESP 1 /* lpvBuffer: the URL (NUL-terminated); answers 302 */
#define HSE_REQ_DONE_WITH_SESSION 4      /* lpvBuffer: DWORD* final status or NULL */
#define HSE_REQ_SEND_RESPONSE_HEADER_EX 1016 /* lpvBuffer: HSE_SEND_HEADER_EX_INFO* */

/* Flags of TerminateExtension. */
#define HSE_TERM_ADVISORY_UNLOAD 1
#define HSE_TERM_MUST_UNLOAD 2

typedef struct HSE_VERSION_INFO {
    DWORD dwExtensionVersion;
    char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO;

/* The status line and the header block of a response. pszStatus is the status code
 * (200 to 599) and its reason ("404 Not Found"; NULL means "200 OK"); pszHeader is zero
 * or more lines "Name: value" each ended by CR LF, optionally followed by one more
 * CR LF. */
typedef struct HSE_SEND_HEADER_EX_INFO {
    const char* pszStatus;
    const char* pszHeader;
    DWORD cchStatus; /* length of pszStatus, 0 = up to its NUL */
    DWORD cchHeader; /* length of pszHeader, 0 = up to its NUL */
    BOOL fKeepConn;  /* FALSE: close the connection after this response */
} HSE_SEND_HEADER_EX_INFO;

typedef struct EXTENSION_CONTROL_BLOCK EXTENSION_CONTROL_BLOCK;

struct EXTENSION_CONTROL_BLOCK {
    DWORD cbSize;    /* sizeof(EXTENSION_CONTROL_BLOCK) */
    DWORD dwVersion; /* HSE_VERSION */
    HCONN ConnID;    /* the server's handle of the request, passed back to every callback */
    DWORD dwHttpStatusCode;                 /* the extension may store its status here for the log */
    char lpszLogData[HSE_LOG_BUFFER_LEN];   /* text the extension wants in the access log */

    const char* lpszMethod;      /* "GET", "POST", ... */
    const char* lpszScriptName;  /* the extension's mount path, "/kvShell.dll" */
    const char* lpszQueryString; /* everything after the first "?", as sent; "" when none */
    const char* lpszPathInfo;    /* the path after the script name, percent-decoded once */
    const char* lpszContentType; /* the request's Content-Type; "" when none */

    uint64_t cbTotalBytes;       /* length of the request body; HSE_UNKNOWN_LENGTH for a chunked one */
    uint64_t cbAvailable;        /* bytes of the body that come with the block */
    const unsigned char* lpbData; /* those bytes */

    /* Copies a server variable (REQUEST_METHOD, SCRIPT_NAME, PATH_INFO, QUERY_STRING,
     * CONTENT_TYPE, CONTENT_LENGTH, SERVER_NAME, SERVER_PORT, SERVER_PROTOCOL,
     * REMOTE_ADDR, REMOTE_PORT, URL, ALL_HTTP, HTTP_<NAME> for each request header with
     * "-" written as "_") into lpvBuffer, NUL-terminated; *lpdwSize is the buffer's
     * size on entry and the length copied (with the NUL) on return. */
    BOOL (*GetServerVariable)(HCONN hConn, const char* lpszVariableName, void* lpvBuffer, DWORD* lpdwSize);
    /* Sends *lpdwBytes bytes of the body; *lpdwBytes is the count sent on return. */
    BOOL (*WriteClient)(HCONN ConnID, const void* Buffer, DWORD* lpdwBytes, DWORD dwReserved);
    /* Reads up to *lpdwSize further bytes of the body; *lpdwSize is the count read,
     * 0 at the end of the body. */
    BOOL (*ReadClient)(HCONN ConnID, void* lpvBuffer, DWORD* lpdwSize);
    BOOL (*ServerSupportFunction)(HCONN hConn, DWORD dwHSERequest, void* lpvBuffer, DWORD* lpdwSize,
                                  DWORD* lpdwDataType);
};

typedef BOOL (*PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO* pVer);
typedef DWORD (*PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK* pECB);
typedef BOOL (*PFN_TERMINATEEXTENSION)(DWORD dwFlags);
typedef BOOL (*PFN_EXTENSIONQUEUESREQUESTS)(void);

#ifdef __cplusplus
}
#endif

#endif /* KV_ISAPI_H */
