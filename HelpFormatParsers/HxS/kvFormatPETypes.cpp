#include "kvFormatPETypes.h"

#include "ITS/kvITSContainer.h"

namespace kv {

TImageDosHeader TImageDosHeader::Read(std::string_view Bytes) {
    TkvContainerCursor c(Bytes);
    TImageDosHeader h;
    h.e_magic = c.ReadU16();
    h.e_cblp = c.ReadU16();
    h.e_cp = c.ReadU16();
    h.e_crlc = c.ReadU16();
    h.e_cparhdr = c.ReadU16();
    h.e_minalloc = c.ReadU16();
    h.e_maxalloc = c.ReadU16();
    h.e_ss = c.ReadU16();
    h.e_sp = c.ReadU16();
    h.e_csum = c.ReadU16();
    h.e_ip = c.ReadU16();
    h.e_cs = c.ReadU16();
    h.e_lfarlc = c.ReadU16();
    h.e_ovno = c.ReadU16();
    for (auto& w : h.e_res) w = c.ReadU16();
    h.e_oemid = c.ReadU16();
    h.e_oeminfo = c.ReadU16();
    for (auto& w : h.e_res2) w = c.ReadU16();
    h.e_lfanew = c.ReadU32();
    return h;
}

TImageFileHeader TImageFileHeader::Read(std::string_view Bytes) {
    TkvContainerCursor c(Bytes);
    TImageFileHeader h;
    h.Machine = c.ReadU16();
    h.NumberOfSections = c.ReadU16();
    h.TimeDateStamp = c.ReadU32();
    h.PointerToSymbolTable = c.ReadU32();
    h.NumberOfSymbols = c.ReadU32();
    h.SizeOfOptionalHeader = c.ReadU16();
    h.Characteristics = c.ReadU16();
    return h;
}

TImageOptionalHeader TImageOptionalHeader::Read(std::string_view Bytes) {
    TkvContainerCursor c(Bytes);
    TImageOptionalHeader h;
    h.Magic = c.ReadU16();
    h.MajorLinkerVersion = c.ReadU8();
    h.MinorLinkerVersion = c.ReadU8();
    h.SizeOfCode = c.ReadU32();
    h.SizeOfInitializedData = c.ReadU32();
    h.SizeOfUninitializedData = c.ReadU32();
    h.AddressOfEntryPoint = c.ReadU32();
    h.BaseOfCode = c.ReadU32();
    h.BaseOfData = c.ReadU32();
    h.ImageBase = c.ReadU32();
    h.SectionAlignment = c.ReadU32();
    h.FileAlignment = c.ReadU32();
    h.MajorOperatingSystemVersion = c.ReadU16();
    h.MinorOperatingSystemVersion = c.ReadU16();
    h.MajorImageVersion = c.ReadU16();
    h.MinorImageVersion = c.ReadU16();
    h.MajorSubsystemVersion = c.ReadU16();
    h.MinorSubsystemVersion = c.ReadU16();
    h.Win32VersionValue = c.ReadU32();
    h.SizeOfImage = c.ReadU32();
    h.SizeOfHeaders = c.ReadU32();
    h.CheckSum = c.ReadU32();
    h.Subsystem = c.ReadU16();
    h.DllCharacteristics = c.ReadU16();
    h.SizeOfStackReserve = c.ReadU32();
    h.SizeOfStackCommit = c.ReadU32();
    h.SizeOfHeapReserve = c.ReadU32();
    h.SizeOfHeapCommit = c.ReadU32();
    h.LoaderFlags = c.ReadU32();
    h.NumberOfRvaAndSizes = c.ReadU32();
    for (auto& d : h.DataDirectory) {
        d.VirtualAddress = c.ReadU32();
        d.Size = c.ReadU32();
    }
    return h;
}

TImageSectionHeader TImageSectionHeader::Read(std::string_view Bytes) {
    TkvContainerCursor c(Bytes);
    TImageSectionHeader h;
    std::string_view name = c.ReadBytes(NameSize);
    h.Name.assign(name.substr(0, name.find('\0')));
    h.VirtualSize = c.ReadU32();
    h.VirtualAddress = c.ReadU32();
    h.SizeOfRawData = c.ReadU32();
    h.PointerToRawData = c.ReadU32();
    h.PointerToRelocations = c.ReadU32();
    h.PointerToLinenumbers = c.ReadU32();
    h.NumberOfRelocations = c.ReadU16();
    h.NumberOfLinenumbers = c.ReadU16();
    h.Characteristics = c.ReadU32();
    return h;
}

}  // namespace kv
