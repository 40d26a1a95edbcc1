// Loads the built kvCore.so as kvShell does and checks what it exports.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <set>
#include <string>

#include "fixtures/kvTempDir.h"
#include "kvFormatIntf.h"

namespace {

// The names of the symbols that an ELF64 shared object defines for others to use.
std::set<std::string> DefinedDynamicSymbols(const std::string& image) {
    std::set<std::string> names;
    auto at = [&](std::size_t offset, std::size_t size) {
        if (offset > image.size() || size > image.size() - offset) throw std::runtime_error("bad ELF offsets");
        return image.data() + offset;
    };
    Elf64_Ehdr eh;
    std::memcpy(&eh, at(0, sizeof eh), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not an ELF64 file");
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, at(eh.e_shoff + std::size_t{i} * eh.e_shentsize, sizeof sh), sizeof sh);
        if (sh.sh_type != SHT_DYNSYM) continue;
        Elf64_Shdr strtab;
        std::memcpy(&strtab, at(eh.e_shoff + std::size_t{sh.sh_link} * eh.e_shentsize, sizeof strtab), sizeof strtab);
        const char* strings = at(strtab.sh_offset, strtab.sh_size);
        for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, at(sh.sh_offset + off, sizeof sym), sizeof sym);
            int bind = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (sym.st_name >= strtab.sh_size) throw std::runtime_error("bad symbol name");
            names.insert(strings + sym.st_name);
        }
    }
    return names;
}

TEST(CoreSharedObject, ExportsOnlyTheManagerAndTheSectionCacheSettings) {
    auto names = DefinedDynamicSymbols(kvtest::ReadFileBytes(KV_CORE_SO));
    EXPECT_EQ(names, (std::set<std::string>{"GetHelpFormatManager", "SetSectionCache"}));
}

TEST(CoreSharedObject, AnswersOneManagerWithTheProviderSetUpAtLoad) {
    void* lib = dlopen(KV_CORE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using GetManager = bool (*)(kv::IkvHelpFormatManager**) noexcept;
    auto get = reinterpret_cast<GetManager>(dlsym(lib, "GetHelpFormatManager"));
    ASSERT_NE(get, nullptr);
    kv::IkvHelpFormatManager* a = nullptr;
    kv::IkvHelpFormatManager* b = nullptr;
    ASSERT_TRUE(get(&a));
    ASSERT_TRUE(get(&b));
    EXPECT_EQ(a, b);
    {
        kv::ComPtr<kv::IkvLinkSyntaxProvider> provider;
        a->GetLinkSyntaxProvider(provider);
        ASSERT_TRUE(provider);
        kv::AnsiString link;
        provider->BuildTopicLink(u"help", -1, "", false, "a.htm", link);
        EXPECT_EQ(link, "tavenor:///help/__kvTopics/a.htm?lfn=-1");
        // A malformed link from a request is a failed parse, not an exception.
        kv::TkvLinkKind kind;
        kv::WideString key;
        std::int32_t lfn;
        kv::AnsiString window, path;
        bool popup;
        EXPECT_FALSE(provider->ParseLink("tavenor:///help/__kvTopics/%zz", kind, key, lfn, window, path, popup));
        kv::ComPtr<kv::IkvFormatParser> none;
        a->OpenHelpFile(u"k", u"/no/such/file.chm", none);
        EXPECT_FALSE(none);
    }
    // The section cache's settings: taken without a fault, a missing folder included.
    using SetCache = void (*)(std::uint64_t, const char*) noexcept;
    auto setCache = reinterpret_cast<SetCache>(dlsym(lib, "SetSectionCache"));
    ASSERT_NE(setCache, nullptr);
    setCache(std::uint64_t{16} << 20, nullptr);
    setCache(0, "/no/such/folder");
    a->Release();
    b->Release();
    EXPECT_EQ(dlclose(lib), 0);
}

}  // namespace
