/*
 * Turns addresses inside |TOPIC into bytes, link records and topic objects. ReadLocked maps a
 * topic position to a block and an offset, and LoadBlock decodes that block into a cache of one.
 * Topic lookups reduce an offset, hash or context name to a position and walk back from there to a
 * topic header; a search walks forward from header to header. ReadTopicData and Reader take lock_
 * themselves and the mutex is not recursive, so code that already holds it uses ReadLocked and
 * reader_ directly. A TTopicLinkObject copies its record when constructed and expands the second
 * part on first request.
 */
#include "kvWinHelpTopicSet.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Text/kvCollation.h"
#include "kvFormatUtils.h"
#include "kvFormatWinHelp.h"
#include "kvWinHelpCursor.h"
#include "kvWinHelpDecompress.h"
#include "kvWinHelpSystem.h"
#include "kvWinHelpTopic.h"

namespace kv {

namespace {

// Bytes of a link header and LinkData1 enough for the two numbers that open a
// paragraph record: its size and its character count.
constexpr std::size_t kCountedHeaderSize = TTopicLinkHeader::Size + 8;

// A position that a link field may hold: -1 (none) or a position inside the topic data.
bool IsLinkPosition(std::int32_t Position) { return Position >= kvFirstTopicPosition; }

}  // namespace

// --- records -----------------------------------------------------------------------

TTopicLinkHeader TTopicLinkHeader::Read(std::string_view Bytes) {
    // Each read moves the cursor, so the order of these lines is the file layout: five 4-byte
    // numbers and one byte make the 21 bytes of Size.
    TkvWinHelpCursor c(Bytes);
    TTopicLinkHeader h;
    h.BlockSize = c.ReadI32();
    h.DataLen2 = c.ReadI32();
    h.PrevBlock = c.ReadI32();
    h.NextBlock = c.ReadI32();
    h.DataLen1 = c.ReadI32();
    h.RecordType = c.ReadU8();
    return h;
}

TTopicHeaderRecord TTopicHeaderRecord::Read(std::string_view Bytes) {
    TkvWinHelpCursor c(Bytes);
    TTopicHeaderRecord r;
    r.BlockSize = c.ReadI32();
    r.BrowseBack = c.ReadI32();
    r.BrowseForward = c.ReadI32();
    r.TopicNumber = c.ReadI32();
    r.NonScroll = c.ReadI32();
    r.Scroll = c.ReadI32();
    r.NextTopic = c.ReadI32();
    return r;
}

// --- THlpTopicSet: geometry and reading --------------------------------------------

THlpTopicSet::THlpTopicSet(TkvWinHelpParser& Reader) : reader_(&Reader) {
    const THSystemFile& system = Reader.GetSystemFile();
    // Files below minor version 16 store blocks as they are, so the decoded and the stored block
    // size are the same number.
    if (system.GetMinorVersion() < 16) {
        decompressSize_ = 2048;
        blockSize_ = 2048;
        compressed_ = false;
    } else {
        // Positions advance by this much per block even when the flags say the data is not
        // compressed; it is the address step, not the amount of data in a block.
        decompressSize_ = 16384;
        blockSize_ = system.GetFlags() == 8 ? 2048 : 4096;
        compressed_ = system.GetFlags() == 8 || system.GetFlags() == 4;
    }
    TkvStreamUse stream(Reader.HelpStream());
    std::uint32_t size = 0;
    if (!FindInternalFile(*stream, "|TOPIC", size)) throw Exception("Error : Internal error 0036");
    topicSize_ = size;
    // FindInternalFile leaves the stream at the first byte of |TOPIC, so the position has to be
    // taken before anything else moves the stream. Every later seek is relative to it.
    dataStart_ = stream->Position();
    source_.reserve(static_cast<std::size_t>(blockSize_));
}

std::int32_t THlpTopicSet::BlockCount() const noexcept {
    // Rounds up, so a partly filled last block counts: 4097 bytes in blocks of 4096 give 2. The
    // sum is 64-bit because topicSize_ can use all 32 bits.
    return static_cast<std::int32_t>((std::int64_t{topicSize_} + blockSize_ - 1) / blockSize_);
}

std::int64_t THlpTopicSet::LinkLimit() const noexcept {
    // No link is smaller than its header, so the decoded size divided by 21 bounds their number:
    // one block of 2048 gives 97 + 1 = 98.
    return std::int64_t{BlockCount()} * decompressSize_ / static_cast<std::int64_t>(TTopicLinkHeader::Size) + 1;
}

TkvWinHelpParser* THlpTopicSet::Reader() {
    // The lock covers only the copy of the pointer. Callers must not hold lock_, and they must
    // test the result for null.
    std::lock_guard lock(lock_);
    return reader_;
}

void THlpTopicSet::Detach() {
    std::lock_guard lock(lock_);
    reader_ = nullptr;
    // LoadBlock answers for a held block before it looks at reader_, so without this line the
    // cached block could still be read after the cut.
    blockHeld_ = -1;
}

bool THlpTopicSet::LoadBlock(std::int32_t Block) {
    // Block -1 would match the empty cache here; ReadLocked keeps that out by stopping at
    // positions below 12.
    if (Block == blockHeld_) return true;
    const std::int64_t start = std::int64_t{Block} * blockSize_;
    if (Block < 0 || start >= topicSize_ || !reader_) return false;
    // The last block may be short: with 5000 bytes in blocks of 4096, block 1 starts at 4096 and
    // has 904.
    const auto length = static_cast<std::size_t>(std::min<std::int64_t>(blockSize_, topicSize_ - start));
    // The cache counts as empty while its buffers are overwritten. If the read or the decoding
    // throws, the old block number is not left standing for half-replaced data.
    blockHeld_ = -1;
    source_.resize(length);
    {
        TkvStreamUse stream(reader_->HelpStream());
        stream->Seek(dataStart_ + start);
        stream->ReadBuffer(source_.data(), length);
    }
    blockHeader_.fill('\0');
    std::memcpy(blockHeader_.data(), source_.data(), std::min(length, kvTopicBlockHeaderSize));
    blockLength_ = 0;
    // A block with no bytes after its header keeps a length of 0, and ReadLocked then stops at it.
    if (length > kvTopicBlockHeaderSize) {
        // Decoded data beyond DecompressSize would stand for positions of the next
        // block: it is dropped, and the buffer never overflows.
        const std::string_view data = std::string_view(source_).substr(kvTopicBlockHeaderSize);
        blockLength_ = static_cast<std::int32_t>(Decompress(compressed_ ? kvMethodLZ77 : 0, data,
                                                            std::span<char>(buffer_.data(), decompressSize_)));
    }
    blockHeld_ = Block;
    return true;
}

// The caller must hold lock_. Copies piece by piece, one block at a time, and returns the bytes
// copied so far when it meets a bad position, a missing block or the end of a block's data.
std::int32_t THlpTopicSet::ReadLocked(std::int32_t Position, std::span<char> Dest) {
    if (dataStart_ == 0) throw Exception("Error : Internal error 0043");
    // Real positions start at 12, which leaves 0 free to mean "go on from the last completed
    // read".
    if (Position == 0) Position = continuation_;
    std::size_t done = 0;
    std::int64_t at = Position;
    while (done < Dest.size()) {
        if (at < kvFirstTopicPosition || at > std::numeric_limits<std::int32_t>::max()) break;
        // The 12 is taken off before dividing: with 16384 bytes per block, position 16400 becomes
        // 16388, which is block 1, offset 4.
        const auto block = static_cast<std::int32_t>((at - kvFirstTopicPosition) / decompressSize_);
        const auto offset = static_cast<std::int32_t>((at - kvFirstTopicPosition) % decompressSize_);
        // An offset past the decoded length lies in the unused address range behind a block's
        // data. Such a read stops instead of sliding on to the next block.
        if (!LoadBlock(block) || offset >= blockLength_) break;
        const std::size_t want = Dest.size() - done;
        const std::size_t here = std::min<std::size_t>(want, static_cast<std::size_t>(blockLength_ - offset));
        std::memcpy(Dest.data() + done, buffer_.data() + offset, here);
        done += here;
        if (here == want) {
            const std::int64_t next = at + static_cast<std::int64_t>(here);
            // Only a read that was filled completely moves the continuation; one that runs out of
            // data leaves it as it was.
            if (next <= std::numeric_limits<std::int32_t>::max()) continuation_ = static_cast<std::int32_t>(next);
            break;
        }
        // The record goes on at the start of the next block's data.
        at = (std::int64_t{block} + 1) * decompressSize_ + kvFirstTopicPosition;
    }
    return static_cast<std::int32_t>(done);
}

std::int32_t THlpTopicSet::ReadTopicData(std::int32_t Position, std::span<char> Dest) {
    std::lock_guard lock(lock_);
    return ReadLocked(Position, Dest);
}

bool THlpTopicSet::ReadTopicHeader(std::int32_t Position, TTopicLinkHeader& LinkHeader,
                                   TTopicHeaderRecord& TopicHeader) {
    // The zero fill matters for short reads: missing fields parse as 0, not as the -1 defaults of
    // the structs, so callers test links by order rather than against -1 alone.
    char bytes[TTopicLinkHeader::Size + TTopicHeaderRecord::Size] = {};
    const std::int32_t read = ReadTopicData(Position, bytes);
    const std::string_view all(bytes, sizeof bytes);
    LinkHeader = TTopicLinkHeader::Read(all);
    TopicHeader = TTopicHeaderRecord::Read(all.substr(TTopicLinkHeader::Size));
    return read > 0;
}

std::int32_t THlpTopicSet::NextTopicPosition(std::int32_t Position) {
    if (Position == -1) return -1;
    TTopicLinkHeader link;
    TTopicHeaderRecord topic;
    if (!ReadTopicHeader(Position, link, topic)) return -1;
    // The result is -1 or strictly greater than Position, which is what makes the loop in
    // SearchTopics end. A header at 500 that names 500 or 300 as its next topic ends the chain.
    return topic.NextTopic > Position ? topic.NextTopic : -1;
}

std::int32_t THlpTopicSet::OffsetToPosition(std::int32_t TopicOffset) {
    if (TopicOffset < 0) return -1;
    std::lock_guard lock(lock_);
    // The low 15 bits count characters and the rest is the block: offset 0x8005 is block 1, 5
    // characters.
    const std::int32_t block = TopicOffset >> 15;
    const std::int32_t chars = TopicOffset & 0x7FFF;
    const std::int64_t start = std::int64_t{block} * blockSize_;
    // The whole 12-byte block header must lie inside |TOPIC before it is read.
    if (!reader_ || start + static_cast<std::int64_t>(kvTopicBlockHeaderSize) > topicSize_) return -1;

    // The block header comes straight from the file, not through the cache.
    char header[kvTopicBlockHeaderSize];
    {
        TkvStreamUse stream(reader_->HelpStream());
        stream->Seek(dataStart_ + start);
        stream->ReadBuffer(header, sizeof header);
    }
    // Byte 4 of the block header holds the first link that starts in this block, the point from
    // which characters are counted.
    std::int32_t result = TkvWinHelpCursor(std::string_view(header, sizeof header), 4).ReadI32();

    std::int32_t sum = 0;
    // Adds up character counts until the wanted number is reached, and answers the link after the
    // last one counted. For 250 characters and paragraphs of 100 and 150, that is the link behind
    // the second; for 0 characters it is the block's first link, with no record read.
    while (sum < chars) {
        char bytes[kCountedHeaderSize] = {};
        // Anything below 12 is turned into -1, because ReadLocked would take a 0 from the file as
        // "go on from the last read". With -1 it copies nothing, and the size test below raises
        // the error.
        const std::int32_t read = ReadLocked(IsLinkPosition(result) ? result : -1, bytes);
        if (read < static_cast<std::int32_t>(TTopicLinkHeader::Size)) throw Exception("Error: Internal error 0039");
        const std::string_view record(bytes, static_cast<std::size_t>(read));
        const TTopicLinkHeader link = TTopicLinkHeader::Read(record);
        if (link.RecordType == kvRecordParagraph || link.RecordType == kvRecordTable) {
            TkvWinHelpCursor c(record, TTopicLinkHeader::Size);
            // The record size is not needed, but it has to be read to bring the cursor to the
            // character count behind it.
            ScanSignedLong(c);
            sum += ScanUnsignedShort(c);
        }
        // A next link that does not lie after this one ends the chain.
        if (link.NextBlock <= result) return -1;
        result = link.NextBlock;
    }
    return result;
}

ComPtr<TL_TOPICHDRClass> THlpTopicSet::FindTopicHeader(std::int32_t Position) {
    // Position changes during the walk, and the topic object is given both the header found and
    // the position first asked for.
    const std::int32_t asked = Position;
    while (IsLinkPosition(Position)) {
        char bytes[TTopicLinkHeader::Size];
        if (ReadTopicData(Position, bytes) < static_cast<std::int32_t>(sizeof bytes)) return {};
        const TTopicLinkHeader link = TTopicLinkHeader::Read(std::string_view(bytes, sizeof bytes));
        if (link.RecordType == kvRecordOldTopicHeader || link.RecordType == kvRecordTopicHeader) {
            TkvWinHelpParser* reader = Reader();
            if (!reader) return {};
            const std::uint8_t kind = link.RecordType == kvRecordTopicHeader ? 1 : 0;
            return MakeCom<TL_TOPICHDRClass>(ComPtr<THlpTopicSet>(this), ComPtr<TkvWinHelpParser>(reader), kind, 0,
                                             Position, asked, link);
        }
        // Walking back, each link must lie before the one it is read from.
        if (link.PrevBlock >= Position) return {};
        // A previous link of -1 passes the order test above and then ends the loop, so a chain
        // without a header yields no topic.
        Position = link.PrevBlock;
    }
    return {};
}

// --- THlpTopicSet: lookups -----------------------------------------------------------

ComPtr<IHlpTopicLookup> THlpTopicSet::SelectFile(const AnsiString& FileName, bool& Self) {
    // There are three outcomes: this set with Self true, a linked file's lookups with Self false,
    // or null with Self false. Callers must test Self before using the pointer; calling through it
    // for this set would enter the same method again without end.
    Self = false;
    TkvWinHelpParser* reader = Reader();
    if (!reader) return {};
    const WideString name = AnsiToWide(FileName);
    if (name.empty() || SameHelpFileName(name, reader->GetFileName())) {
        Self = true;
        return ComPtr<IHlpTopicLookup>(this);
    }
    ComPtr<TLinkedFile> linked = reader->FindLinkedFile(name);
    if (!linked) return {};
    return linked->GetTopicSet();
}

ComPtr<IkvTopic> THlpTopicSet::GetDefaultTopic() {
    TkvWinHelpParser* reader = Reader();
    if (!reader) return {};
    return GetTopicAtOffset(static_cast<std::int32_t>(reader->GetSystemFile().ContentsTopic()), {});
}

ComPtr<IkvTopic> THlpTopicSet::GetTopicAtPosition(std::int32_t Position, const AnsiString& FileName) {
    bool self = false;
    ComPtr<IHlpTopicLookup> file = SelectFile(FileName, self);
    if (!self) return file ? file->GetTopicAtPosition(Position, FileName) : ComPtr<IkvTopic>();
    return FindTopicHeader(Position);
}

ComPtr<IkvTopic> THlpTopicSet::GetTopicAtOffset(std::int32_t TopicOffset, const AnsiString& FileName) {
    bool self = false;
    ComPtr<IHlpTopicLookup> file = SelectFile(FileName, self);
    if (!self) return file ? file->GetTopicAtOffset(TopicOffset, FileName) : ComPtr<IkvTopic>();
    // A failed conversion needs no test of its own: it gives -1, for which FindTopicHeader returns
    // no topic.
    return FindTopicHeader(OffsetToPosition(TopicOffset));
}

ComPtr<IkvTopic> THlpTopicSet::GetTopicByContext(const WideString& ContextName, const AnsiString& FileName) {
    return GetTopicByHash(static_cast<std::int32_t>(ContextHash(WideToAnsi(ContextName))), FileName);
}

ComPtr<IkvTopic> THlpTopicSet::GetTopicByHash(std::int32_t Hash, const AnsiString& FileName) {
    bool self = false;
    ComPtr<IHlpTopicLookup> file = SelectFile(FileName, self);
    if (!self) return file ? file->GetTopicByHash(Hash, FileName) : ComPtr<IkvTopic>();
    TkvWinHelpParser* reader = Reader();
    if (!reader) return {};
    // The interface carries the hash as a signed number; the cast keeps its bits, so -1 is looked
    // up as 0xFFFFFFFF.
    const std::int64_t offset = reader->GetContextFile().FindContext(static_cast<std::uint32_t>(Hash));
    if (offset == -1) return {};
    return FindTopicHeader(OffsetToPosition(static_cast<std::int32_t>(offset)));
}

std::int32_t THlpTopicSet::GetContextOffset(std::int32_t ContextNumber, const AnsiString& FileName) {
    bool self = false;
    ComPtr<IHlpTopicLookup> file = SelectFile(FileName, self);
    if (!self) return file ? file->GetContextOffset(ContextNumber, FileName) : 0;
    TkvWinHelpParser* reader = Reader();
    if (!reader) return 0;
    return static_cast<std::int32_t>(reader->GetMapFile().FindMapEntry(ContextNumber));
}

// --- THlpTopicSet: search ------------------------------------------------------------

bool THlpTopicSet::SearchTopics(const WideString& Words, TSearchOptions Options, const TSearchFoundEvent& OnFound,
                                const TSearchProgressEvent& OnProgress) {
    std::vector<AnsiString> words;
    SplitAtBlanks(Words, words);
    if (Options.CaseSensitive)
        std::sort(words.begin(), words.end());
    else
        std::sort(words.begin(), words.end(),
                  [](const AnsiString& a, const AnsiString& b) { return AnsiCompareText(a, b) < 0; });
    // The set has one flag for its searches, so only one may run at a time: a second one ending
    // would clear it and stop the first. A StopSearch made before this line has no effect.
    searching_ = true;
    std::int32_t position = kvFirstTopicPosition;
    while (position != -1 && searching_) {
        ComPtr<TL_TOPICHDRClass> topic = FindTopicHeader(position);
        if (topic && topic->MatchesWords(words, Options) && OnFound) {
            const AnsiString& title = topic->TitleText();
            OnFound(title.empty() ? AnsiString("<untitled>") : title, position, topic->GetFileName());
        }
        // Releases the topic before the next one is read, so the walk holds one topic at a time.
        topic.reset();
        position = NextTopicPosition(position);
        if (OnProgress) OnProgress();
    }
    // Reads and clears the flag in one step: it is still true unless StopSearch cleared it during
    // the walk.
    return searching_.exchange(false);
}

void THlpTopicSet::StopSearch() { searching_ = false; }

// --- TTopicLinkObject ----------------------------------------------------------------

TTopicLinkObject::TTopicLinkObject(THlpTopicSet& Set, std::uint8_t Plain, std::int32_t Position,
                                   const TTopicLinkHeader& LinkHeader)
    : Plain(Plain), set_(Set), header_(LinkHeader), position_(Position) {
    LoadRawLink();
}

TTopicLinkObject::~TTopicLinkObject() = default;

void TTopicLinkObject::LoadRawLink() {
    if (!raw_.empty()) return;
    // The sizes come from the file, so they are checked before memory is reserved for them. The
    // bound is close to the whole decoded size: 98 * 21 = 2058 for a single block of 2048.
    const std::int64_t limit = set_.LinkLimit() * static_cast<std::int64_t>(TTopicLinkHeader::Size);
    // The casts keep the comparison signed, so a negative size counts as too small instead of
    // turning into a huge unsigned one.
    if (header_.BlockSize < static_cast<std::int32_t>(TTopicLinkHeader::Size) || header_.BlockSize > limit)
        RaiseWinHelpDamaged("a topic link has a size that does not fit its topic file");
    // DataLen1 includes the header. With a BlockSize of 100 and a DataLen1 of 60, LinkData1 has 39
    // bytes and the stored LinkData2 has 40.
    if (header_.DataLen1 < static_cast<std::int32_t>(TTopicLinkHeader::Size) || header_.DataLen1 > header_.BlockSize)
        RaiseWinHelpDamaged("the first part of a topic link does not fit the link");
    if (header_.DataLen2 < 0) RaiseWinHelpDamaged("the second part of a topic link has a negative size");
    raw_.resize(static_cast<std::size_t>(header_.BlockSize));
    // The first resize makes room and this one trims to what was read, so raw_ can be shorter than
    // BlockSize and the accessors must check its length.
    raw_.resize(static_cast<std::size_t>(set_.ReadTopicData(position_, raw_)));
}

std::string_view TTopicLinkObject::GetLinkData1() const noexcept {
    // The view runs to the end of the raw record, past DataLen1 and over the stored LinkData2. The
    // size test comes first because substr throws on a start beyond the end.
    return raw_.size() > TTopicLinkHeader::Size ? std::string_view(raw_).substr(TTopicLinkHeader::Size)
                                                : std::string_view();
}

std::string_view TTopicLinkObject::GetLinkData2() {
    if (!expanded_) {
        const auto first = static_cast<std::size_t>(header_.DataLen1);
        const std::string_view stored =
            first < raw_.size() ? std::string_view(raw_).substr(first) : std::string_view();
        const auto size = static_cast<std::size_t>(header_.DataLen2);
        // Fewer stored bytes than the expanded size means phrase coding: 40 stored for 55 is
        // expanded, while 55 or more are copied and cut at 55.
        if (stored.size() < size)
            ExpandPhrases(stored, linkData2_);
        else
            linkData2_.assign(stored.substr(0, size));
        // Set only after success, so a call that threw is tried afresh next time. An empty result
        // is valid, which is why emptiness cannot serve as the mark.
        expanded_ = true;
    }
    return linkData2_;
}

void TTopicLinkObject::ExpandPhrases(std::string_view Stored, std::string& Out) {
    Out.clear();
    const auto limit = static_cast<std::size_t>(header_.DataLen2);
    auto write = [&](std::string_view bytes) {
        // Checked before appending, so Out never grows past DataLen2.
        if (Out.size() + bytes.size() > limit) throw Exception("Error: Parse Phrase buffer!");
        Out.append(bytes);
    };
    auto repeat = [&](char ch, std::size_t count) {
        if (Out.size() + count > limit) throw Exception("Error: Parse Phrase buffer!");
        Out.append(count, ch);
    };

    TkvWinHelpParser* reader = set_.Reader();
    THlpPhrases* phrases = reader ? reader->GetPhrases() : nullptr;
    if (!phrases) {
        // Without a phrase table the stored bytes are all there is.
        write(Stored);
        return;
    }

    TkvWinHelpCursor c(Stored);
    if (phrases->FromPhraseIndex()) {
        while (!c.AtEnd()) {
            const std::uint8_t b = c.ReadU8();
            // The low bits select the code and the high bits carry its value. A clear lowest bit
            // leaves seven bits for phrases 0 to 127: 0x0A is phrase 5.
            if ((b & 1) == 0) {
                write(phrases->Phrase(b >> 1));
            } else if ((b & 3) == 1) {
                if (c.AtEnd()) break;
                // Two-byte codes carry on from phrase 128: 0x05 followed by 3 gives 1 * 256 + 128
                // + 3 = 387.
                write(phrases->Phrase((b >> 2) * 256 + 128 + c.ReadU8()));
            } else if ((b & 7) == 3) {
                // A run of bytes as they are; a run cut short by the end of the
                // stored bytes ends the expansion with what is there.
                const std::size_t count = std::min<std::size_t>((b >> 3) + 1u, c.Remaining());
                write(c.ReadBytes(count));
            } else if ((b & 15) == 7) {
                // Here the upper four bits hold the count less one, so 0x27 writes three spaces;
                // in the branch below, 0x2F writes three NUL bytes.
                repeat(' ', (b >> 4) + 1u);
            } else {
                repeat('\0', (b >> 4) + 1u);
            }
        }
        return;
    }
    while (!c.AtEnd()) {
        const std::uint8_t b = c.ReadU8();
        if (b > 0 && b < 16) {
            if (c.AtEnd()) break;
            // In the older coding, bytes 1 to 15 open a two-byte code whose lowest bit asks for a
            // space after the phrase. 0x02 followed by 0x07 gives 263: phrase 131, then a space.
            const std::int32_t i = (b - 1) * 256 + c.ReadU8();
            write(phrases->Phrase(i >> 1));
            if (i & 1) write(" ");
        } else {
            // Zero and bytes from 16 up stand for themselves.
            const char ch = static_cast<char>(b);
            write(std::string_view(&ch, 1));
        }
    }
}

}  // namespace kv
