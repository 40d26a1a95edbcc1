// The text of a WinHelp help file: the internal file |TOPIC, a chain of records (topic
// links) cut into fixed-size blocks, LZ77-compressed in the later format. Each block
// starts with a 12-byte header {last link of the previous block; first link that
// starts in this block; last topic header before it}, followed by its data; decoded,
// a block holds at most DecompressSize bytes.
//
// Two kinds of address point into |TOPIC:
//   topic position  block number * DecompressSize + offset in the decoded data + 12
//                   (the first link of the file is at position 12)
//   topic offset    block number * 0x8000 + the number of characters of the paragraph
//                   records that start in the block before the place meant
//
// A topic link: {i32 record size (header, LinkData1 and stored LinkData2); i32 size of
// LinkData2 expanded; i32 previous link; i32 next link (-1 after the last); i32 size
// of the header and LinkData1; u8 record type}, LinkData1, then LinkData2 as stored
// (phrase-coded when it is shorter than its expanded size). A topic header record
// (type 2, type 1 in old files) starts its LinkData1 with seven i32: {record size;
// browse back; browse forward; topic number; non-scrolling region; scrolling region;
// next topic}, the browse fields topic offsets, the others topic positions.
//
// THlpTopicSet reads |TOPIC for one open help file: the block geometry, a cache of the
// block decoded last, the conversion of topic offsets into positions, and the lookups
// that hand out topic objects. TTopicLinkObject is one topic link read into memory.
//
// Every walk over links read from the file is bounded: next links must lie after the
// link they are read from and previous links before it, so a cycle or a link that
// points back ends the walk as if the chain ended there.
//
// Threads: the block cache is shared state, so every read of |TOPIC runs under the
// set's lock, which is taken before the reader's stream lock and never the other way
// round.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvFormatIntf.h"

namespace kv {

class TkvWinHelpParser;
class THlpContextFile;
class TL_TOPICHDRClass;

inline constexpr std::int32_t kvFirstTopicPosition = 12;
inline constexpr std::size_t kvTopicBlockHeaderSize = 12;
inline constexpr std::size_t kvTopicBlockBufferSize = 16388;

inline constexpr std::uint8_t kvRecordOldTopicHeader = 0x01;
inline constexpr std::uint8_t kvRecordTopicHeader = 0x02;
inline constexpr std::uint8_t kvRecordParagraph = 0x20;
inline constexpr std::uint8_t kvRecordTable = 0x23;

// The 21-byte header of a topic link.
struct TTopicLinkHeader {
    static constexpr std::size_t Size = 21;

    std::int32_t BlockSize = 0;  // the whole record
    std::int32_t DataLen2 = 0;
    std::int32_t PrevBlock = -1;
    std::int32_t NextBlock = -1;
    std::int32_t DataLen1 = 0;
    std::uint8_t RecordType = 0;

    // From the first 21 bytes of Bytes (which must hold them).
    static TTopicLinkHeader Read(std::string_view Bytes);
};

// The topic header record: the first 28 bytes of LinkData1 of a topic header.
struct TTopicHeaderRecord {
    static constexpr std::size_t Size = 28;

    std::int32_t BlockSize = 0;
    std::int32_t BrowseBack = -1;
    std::int32_t BrowseForward = -1;
    std::int32_t TopicNumber = 0;
    std::int32_t NonScroll = -1;
    std::int32_t Scroll = -1;
    std::int32_t NextTopic = -1;

    static TTopicHeaderRecord Read(std::string_view Bytes);
};

// The topic lookups of one help file. FileName is an 8-bit file name: empty, or the
// help file's own name, for the help file itself; the name of one of its linked files
// for that file (whose own lookups then answer); any other name answers nothing.
struct IHlpTopicLookup : IUnknown {
    static constexpr GUID IID = MakeGUID("{F982F024-1E2D-4FE4-9958-72C803C5624A}");
    using Parent = IUnknown;
    // The topic of the |SYSTEM contents topic (offset 0 when the file names none).
    virtual ComPtr<IkvTopic> GetDefaultTopic() = 0;
    virtual ComPtr<IkvTopic> GetTopicAtPosition(std::int32_t Position, const AnsiString& FileName) = 0;
    virtual ComPtr<IkvTopic> GetTopicAtOffset(std::int32_t TopicOffset, const AnsiString& FileName) = 0;
    virtual ComPtr<IkvTopic> GetTopicByContext(const WideString& ContextName, const AnsiString& FileName) = 0;
    virtual ComPtr<IkvTopic> GetTopicByHash(std::int32_t Hash, const AnsiString& FileName) = 0;
    // The topic offset that |CTXOMAP maps the number to, -1 when it has no such number;
    // 0 when FileName names no file of the set.
    virtual std::int32_t GetContextOffset(std::int32_t ContextNumber, const AnsiString& FileName) = 0;

protected:
    ~IHlpTopicLookup() = default;
};

struct TSearchOptions {
    bool CaseSensitive = false;
    bool IncludeUntitled = false;
    bool TitlesOnly = false;
};

// Called for each topic found: its title ("<untitled>" when it has none), its topic
// position and the help file's name.
using TSearchFoundEvent = std::function<void(const AnsiString& Title, std::int32_t Position, const WideString& FileName)>;
// Called after every topic visited.
using TSearchProgressEvent = std::function<void()>;

struct IHlpTopicSearch : IUnknown {
    static constexpr GUID IID = MakeGUID("{28923F88-4033-4042-888F-D07058521305}");
    using Parent = IUnknown;
    // Walks every topic and reports those in which every word of Words (separated by
    // blanks) occurs. True when the walk reached the last topic, false when StopSearch
    // ended it.
    virtual bool SearchTopics(const WideString& Words, TSearchOptions Options, const TSearchFoundEvent& OnFound,
                              const TSearchProgressEvent& OnProgress) = 0;
    // Ends a running search after the topic it visits.
    virtual void StopSearch() = 0;

protected:
    ~IHlpTopicSearch() = default;
};

class THlpTopicSet final : public ComObject<IHlpTopicSearch, IHlpTopicLookup> {
public:
    // Takes the geometry from the reader's |SYSTEM header and locates |TOPIC ("Error :
    // Internal error 0036" when the help file has none). The reader holds the set and
    // outlives it, unless Detach cuts the set off first.
    explicit THlpTopicSet(TkvWinHelpParser& Reader);

    std::int32_t DecompressSize() const noexcept { return decompressSize_; }
    std::int32_t BlockSize() const noexcept { return blockSize_; }
    bool Compressed() const noexcept { return compressed_; }
    std::uint32_t TopicSize() const noexcept { return topicSize_; }
    std::int32_t BlockCount() const noexcept;

    // Copies Dest.size() bytes starting at a topic position (0: where the last read
    // that ended inside one block stopped) and answers how many it copied: fewer when
    // the data ends, none when the position's block lies beyond |TOPIC. A record that
    // runs over the end of a block goes on at the start of the next block.
    std::int32_t ReadTopicData(std::int32_t Position, std::span<char> Dest);
    // The link header and topic header record at Position (zeros where the data ends);
    // true when any byte was read.
    bool ReadTopicHeader(std::int32_t Position, TTopicLinkHeader& LinkHeader, TTopicHeaderRecord& TopicHeader);
    // The next-topic field of the topic header at Position; -1 for -1, for a header
    // that cannot be read and for a field that does not lie after Position.
    std::int32_t NextTopicPosition(std::int32_t Position);
    // The topic position that a topic offset stands for; -1 for a negative offset and
    // when the walk leaves the chain of links. "Error: Internal error 0039" when a link
    // on the way cannot be read.
    std::int32_t OffsetToPosition(std::int32_t TopicOffset);
    // The topic that holds the link at Position, found by walking back to its topic
    // header; none when there is none.
    ComPtr<TL_TOPICHDRClass> FindTopicHeader(std::int32_t Position);

    // The most links that |TOPIC can hold: a bound for walks that cannot rely on order.
    std::int64_t LinkLimit() const noexcept;

    // The reader, or null once detached.
    TkvWinHelpParser* Reader();
    // Cuts the set off its reader (which is closing): reads answer nothing afterwards.
    void Detach();

    // IHlpTopicLookup
    ComPtr<IkvTopic> GetDefaultTopic() override;
    ComPtr<IkvTopic> GetTopicAtPosition(std::int32_t Position, const AnsiString& FileName) override;
    ComPtr<IkvTopic> GetTopicAtOffset(std::int32_t TopicOffset, const AnsiString& FileName) override;
    ComPtr<IkvTopic> GetTopicByContext(const WideString& ContextName, const AnsiString& FileName) override;
    ComPtr<IkvTopic> GetTopicByHash(std::int32_t Hash, const AnsiString& FileName) override;
    std::int32_t GetContextOffset(std::int32_t ContextNumber, const AnsiString& FileName) override;

    // IHlpTopicSearch
    bool SearchTopics(const WideString& Words, TSearchOptions Options, const TSearchFoundEvent& OnFound,
                      const TSearchProgressEvent& OnProgress) override;
    void StopSearch() override;

private:
    // The lookups of the file that FileName selects: this set (Self set) or a linked
    // file's; none when FileName names no file of the set.
    ComPtr<IHlpTopicLookup> SelectFile(const AnsiString& FileName, bool& Self);
    std::int32_t ReadLocked(std::int32_t Position, std::span<char> Dest);
    // Makes Block the block held; false when it lies beyond |TOPIC.
    bool LoadBlock(std::int32_t Block);

    std::mutex lock_;
    TkvWinHelpParser* reader_;
    std::int32_t decompressSize_ = 2048;
    std::int32_t blockSize_ = 2048;
    bool compressed_ = false;
    std::uint32_t topicSize_ = 0;
    std::int64_t dataStart_ = 0;

    std::int32_t blockHeld_ = -1;
    std::array<char, kvTopicBlockHeaderSize> blockHeader_{};
    std::array<char, kvTopicBlockBufferSize> buffer_{};
    std::string source_;
    std::int32_t blockLength_ = 0;
    std::int32_t continuation_ = kvFirstTopicPosition;

    std::atomic<bool> searching_{false};
};

// One topic link read into memory: its header, its raw record and its LinkData2
// expanded through the phrase table. Owned by the topic object that reads it and used
// by one thread at a time.
class TTopicLinkObject {
public:
    // Reads the raw record at Position. A record whose sizes do not fit each other or
    // |TOPIC raises EParseFileError.
    TTopicLinkObject(THlpTopicSet& Set, std::uint8_t Plain, std::int32_t Position, const TTopicLinkHeader& LinkHeader);
    virtual ~TTopicLinkObject();
    TTopicLinkObject(const TTopicLinkObject&) = delete;
    TTopicLinkObject& operator=(const TTopicLinkObject&) = delete;

    const TTopicLinkHeader& LinkHeader() const noexcept { return header_; }
    std::int32_t Position() const noexcept { return position_; }
    THlpTopicSet& TopicSet() const noexcept { return set_; }
    // The raw record as far as |TOPIC holds it (at most the record size).
    std::string_view RawRecord() const noexcept { return raw_; }
    // The raw record from byte 21 on.
    std::string_view GetLinkData1() const noexcept;
    // LinkData2 expanded, built on the first call: at most DataLen2 bytes (fewer when
    // the stored bytes end early). "Error: Parse Phrase buffer!" when the expansion
    // would write more.
    std::string_view GetLinkData2();

    // Rendered as plain text (1) rather than HTML (0).
    std::uint8_t Plain = 0;

protected:
    void LoadRawLink();
    void ExpandPhrases(std::string_view Stored, std::string& Out);

private:
    THlpTopicSet& set_;
    TTopicLinkHeader header_;
    std::int32_t position_;
    std::string raw_;
    std::string linkData2_;
    bool expanded_ = false;
};

}  // namespace kv
