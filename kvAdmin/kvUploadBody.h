// The body of an upload request, read once from the client and held for the request:
// in memory when it is small, else in a spool file that is mapped for reading, so that
// the contents of large uploads stay out of the heap and the views into the body work
// the same for both.
//
// ReadUploadBody reads in steps of 4096 bytes and never past a declared length. A
// declared length over the limit is refused (413) before anything is read; a body of
// unknown length (chunked) is read until its end and refused once it passes the limit.
// A body that ends before its declared length is refused (400). The spool file is made
// in the spool folder and unlinked at once, so it goes with the body on every path,
// also when the process dies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kv::web {
class TWebRequest;
}

namespace kv {

struct TUploadBodyOptions {
    std::filesystem::path SpoolFolder;          // made (0700) when a body is spooled
    std::size_t SpoolThreshold = 1u << 20;      // bodies longer than this go to a spool file
};

class TUploadBody {
public:
    TUploadBody() = default;
    ~TUploadBody();
    TUploadBody(const TUploadBody&) = delete;
    TUploadBody& operator=(const TUploadBody&) = delete;

    std::string_view View() const;
    bool Spooled() const { return fd_ >= 0; }

    // Appends bytes; from the threshold on they go to the spool file.
    void Append(const char* bytes, std::size_t size, const TUploadBodyOptions& options);
    // Ends the writing: a spooled body is flushed and mapped.
    void Finish();

private:
    void StartSpool(const TUploadBodyOptions& options);
    void FlushSpool();

    std::string memory_;        // the body, or the bytes not yet written to the spool file
    int fd_ = -1;
    std::uint64_t spooled_ = 0;  // bytes written to the spool file
    const char* map_ = nullptr;
    std::size_t mapSize_ = 0;
};

// The body of the request, at most `limit` bytes.
std::unique_ptr<TUploadBody> ReadUploadBody(web::TWebRequest& request, std::uint64_t limit,
                                            const TUploadBodyOptions& options);

}  // namespace kv
