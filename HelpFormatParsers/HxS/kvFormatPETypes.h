// The header records of a Windows PE image (the published PE/COFF format), as far as
// the Help 2 reader needs them to find the data behind a section: the DOS header, the
// COFF file header, the PE32 optional header and the section headers. Each record is
// decoded field by field, little-endian, from its bytes; a record whose bytes are too
// few is a structural inconsistency (EAssertionFailed).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// "MZ".
inline constexpr std::uint16_t kvImageDosSignature = 0x5A4D;

struct TImageDosHeader {
    static constexpr std::size_t Size = 64;

    std::uint16_t e_magic = 0;
    std::uint16_t e_cblp = 0;
    std::uint16_t e_cp = 0;
    std::uint16_t e_crlc = 0;
    std::uint16_t e_cparhdr = 0;
    std::uint16_t e_minalloc = 0;
    std::uint16_t e_maxalloc = 0;
    std::uint16_t e_ss = 0;
    std::uint16_t e_sp = 0;
    std::uint16_t e_csum = 0;
    std::uint16_t e_ip = 0;
    std::uint16_t e_cs = 0;
    std::uint16_t e_lfarlc = 0;
    std::uint16_t e_ovno = 0;
    std::array<std::uint16_t, 4> e_res{};
    std::uint16_t e_oemid = 0;
    std::uint16_t e_oeminfo = 0;
    std::array<std::uint16_t, 10> e_res2{};
    std::uint32_t e_lfanew = 0;  // offset of the PE signature and headers

    static TImageDosHeader Read(std::string_view Bytes);
};

struct TImageFileHeader {
    static constexpr std::size_t Size = 20;

    std::uint16_t Machine = 0;
    std::uint16_t NumberOfSections = 0;
    std::uint32_t TimeDateStamp = 0;
    std::uint32_t PointerToSymbolTable = 0;
    std::uint32_t NumberOfSymbols = 0;
    std::uint16_t SizeOfOptionalHeader = 0;
    std::uint16_t Characteristics = 0;

    static TImageFileHeader Read(std::string_view Bytes);
};

struct TImageDataDirectory {
    std::uint32_t VirtualAddress = 0;
    std::uint32_t Size = 0;
};

// The optional header of a 32-bit image.
struct TImageOptionalHeader {
    static constexpr std::size_t Size = 224;
    static constexpr std::size_t NumberOfDirectoryEntries = 16;

    std::uint16_t Magic = 0;
    std::uint8_t MajorLinkerVersion = 0;
    std::uint8_t MinorLinkerVersion = 0;
    std::uint32_t SizeOfCode = 0;
    std::uint32_t SizeOfInitializedData = 0;
    std::uint32_t SizeOfUninitializedData = 0;
    std::uint32_t AddressOfEntryPoint = 0;
    std::uint32_t BaseOfCode = 0;
    std::uint32_t BaseOfData = 0;
    std::uint32_t ImageBase = 0;
    std::uint32_t SectionAlignment = 0;
    std::uint32_t FileAlignment = 0;
    std::uint16_t MajorOperatingSystemVersion = 0;
    std::uint16_t MinorOperatingSystemVersion = 0;
    std::uint16_t MajorImageVersion = 0;
    std::uint16_t MinorImageVersion = 0;
    std::uint16_t MajorSubsystemVersion = 0;
    std::uint16_t MinorSubsystemVersion = 0;
    std::uint32_t Win32VersionValue = 0;
    std::uint32_t SizeOfImage = 0;
    std::uint32_t SizeOfHeaders = 0;
    std::uint32_t CheckSum = 0;
    std::uint16_t Subsystem = 0;
    std::uint16_t DllCharacteristics = 0;
    std::uint32_t SizeOfStackReserve = 0;
    std::uint32_t SizeOfStackCommit = 0;
    std::uint32_t SizeOfHeapReserve = 0;
    std::uint32_t SizeOfHeapCommit = 0;
    std::uint32_t LoaderFlags = 0;
    std::uint32_t NumberOfRvaAndSizes = 0;
    std::array<TImageDataDirectory, NumberOfDirectoryEntries> DataDirectory{};

    static TImageOptionalHeader Read(std::string_view Bytes);
};

struct TImageSectionHeader {
    static constexpr std::size_t Size = 40;
    static constexpr std::size_t NameSize = 8;

    std::string Name;  // 8-bit, up to its first NUL (at most 8 bytes)
    std::uint32_t VirtualSize = 0;
    std::uint32_t VirtualAddress = 0;
    std::uint32_t SizeOfRawData = 0;
    std::uint32_t PointerToRawData = 0;
    std::uint32_t PointerToRelocations = 0;
    std::uint32_t PointerToLinenumbers = 0;
    std::uint16_t NumberOfRelocations = 0;
    std::uint16_t NumberOfLinenumbers = 0;
    std::uint32_t Characteristics = 0;

    static TImageSectionHeader Read(std::string_view Bytes);
};

}  // namespace kv
