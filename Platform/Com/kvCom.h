// Reference-counted interfaces with fixed GUIDs, shaped like COM: a basic interface
// with QueryInterface/AddRef/Release, the GUID type, the ComPtr smart pointer and the
// ComObject helper that implements the basic interface for a class.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace kv {

using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);

struct GUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};

    friend constexpr bool operator==(const GUID& a, const GUID& b) noexcept {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i]) return false;
        return true;
    }

    // The braces form, upper-case hexadecimal: "{473ACBDC-B510-4391-AFB9-A5CF744296CA}".
    std::string ToString() const;
};

namespace detail {
consteval int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw "GUID text holds a character that is not a hexadecimal digit";
}
consteval std::uint64_t HexField(const char* s, int from, int count) {
    std::uint64_t v = 0;
    for (int i = 0; i < count; ++i) v = v * 16 + static_cast<std::uint64_t>(HexDigit(s[from + i]));
    return v;
}
}  // namespace detail

// GUID from its braces form, checked at compile time.
template <std::size_t N>
consteval GUID MakeGUID(const char (&s)[N]) {
    static_assert(N == 39, "a GUID is written as {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
    if (s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-' || s[37] != '}')
        throw "GUID text is not in the braces form";
    GUID g;
    g.Data1 = static_cast<std::uint32_t>(detail::HexField(s, 1, 8));
    g.Data2 = static_cast<std::uint16_t>(detail::HexField(s, 10, 4));
    g.Data3 = static_cast<std::uint16_t>(detail::HexField(s, 15, 4));
    g.Data4[0] = static_cast<std::uint8_t>(detail::HexField(s, 20, 2));
    g.Data4[1] = static_cast<std::uint8_t>(detail::HexField(s, 22, 2));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(detail::HexField(s, 25 + 2 * i, 2));
    return g;
}

// The basic interface. Every interface derives from it (directly or through another
// interface, named by its Parent alias) and carries its GUID as IID.
struct IUnknown {
    static constexpr GUID IID = MakeGUID("{00000000-0000-0000-C000-000000000046}");
    virtual HRESULT QueryInterface(const GUID& iid, void** object) noexcept = 0;
    virtual std::uint32_t AddRef() noexcept = 0;
    virtual std::uint32_t Release() noexcept = 0;

protected:
    ~IUnknown() = default;
};

// Counted reference to an interface. Copying adds a reference, destruction releases it.
template <class T>
class ComPtr {
public:
    constexpr ComPtr() noexcept = default;
    constexpr ComPtr(std::nullptr_t) noexcept {}
    ComPtr(T* p) noexcept : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(const ComPtr<U>& o) noexcept : ComPtr(static_cast<T*>(o.get())) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(ComPtr<U>&& o) noexcept : p_(static_cast<T*>(o.detach())) {}
    ~ComPtr() { reset(); }

    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }

    void reset() noexcept {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    // Takes over a reference that the caller already counted.
    static ComPtr Attach(T* p) noexcept {
        ComPtr r;
        r.p_ = p;
        return r;
    }
    T* detach() noexcept { return std::exchange(p_, nullptr); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // QueryInterface for U; empty when the object does not support it.
    template <class U>
    ComPtr<U> as() const noexcept {
        void* out = nullptr;
        if (p_ && p_->QueryInterface(U::IID, &out) == S_OK) return ComPtr<U>::Attach(static_cast<U*>(out));
        return {};
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.p_ == b.p_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

private:
    T* p_ = nullptr;
};

namespace detail {
// Does interface I (or one of the interfaces it derives from) have this GUID?
template <class I>
bool Answers(const GUID& iid) noexcept {
    if (I::IID == iid) return true;
    if constexpr (std::is_same_v<I, IUnknown>) {
        return false;
    } else {
        return Answers<typename I::Parent>(iid);
    }
}
template <class I, class... Rest>
struct FirstOf {
    using type = I;
};
}  // namespace detail

// Implements the basic interface for a class that implements the interfaces Is...:
// an atomic reference count that starts at 0 and a query that answers each listed
// interface and the interfaces it derives from.
template <class... Is>
class ComObject : public Is... {
public:
    ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT QueryInterface(const GUID& iid, void** object) noexcept override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid == IUnknown::IID) {
            *object = static_cast<typename detail::FirstOf<Is...>::type*>(this);
        } else {
            (void)((detail::Answers<Is>(iid) ? (*object = static_cast<Is*>(this), true) : false) || ...);
            if (!*object) return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() noexcept override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::uint32_t Release() noexcept override {
        std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~ComObject() = default;

private:
    std::atomic<std::uint32_t> refs_{0};
};

// Creates an object and answers the first counted reference to it.
template <class T, class... Args>
ComPtr<T> MakeCom(Args&&... args) {
    return ComPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace kv
