#include <gtest/gtest.h>

#include "Com/kvCom.h"

namespace {

struct IA : kv::IUnknown {
    static constexpr kv::GUID IID = kv::MakeGUID("{11111111-2222-3333-4444-555566667777}");
    using Parent = kv::IUnknown;
    virtual int A() = 0;

protected:
    ~IA() = default;
};
struct IB : IA {
    static constexpr kv::GUID IID = kv::MakeGUID("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEFFFF0000}");
    using Parent = IA;
    virtual int B() = 0;

protected:
    ~IB() = default;
};
struct IOther : kv::IUnknown {
    static constexpr kv::GUID IID = kv::MakeGUID("{00000000-0000-0000-0000-000000000001}");
    using Parent = kv::IUnknown;

protected:
    ~IOther() = default;
};

int g_alive = 0;
class Obj final : public kv::ComObject<IB> {
public:
    Obj() { ++g_alive; }
    ~Obj() override { --g_alive; }
    int A() override { return 1; }
    int B() override { return 2; }
};

TEST(Guid, ParsesTheBracesFormAndPrintsItBack) {
    constexpr auto g = kv::MakeGUID("{473ACBDC-B510-4391-AFB9-A5CF744296CA}");
    EXPECT_EQ(g.ToString(), "{473ACBDC-B510-4391-AFB9-A5CF744296CA}");
    EXPECT_NE(IA::IID, IB::IID);
}

TEST(ComObject, AnswersItsInterfacesAndTheirParentsOnly) {
    {
        kv::ComPtr<IB> b = kv::MakeCom<Obj>();
        EXPECT_EQ(g_alive, 1);
        kv::ComPtr<IA> a = b.as<IA>();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->A(), 1);
        EXPECT_FALSE(b.as<IOther>());
        void* raw = nullptr;
        EXPECT_EQ(b->QueryInterface(IOther::IID, &raw), kv::E_NOINTERFACE);
        EXPECT_EQ(raw, nullptr);
        kv::ComPtr<kv::IUnknown> u = b.as<kv::IUnknown>();
        EXPECT_TRUE(u);
    }
    EXPECT_EQ(g_alive, 0);
}

}  // namespace
