#pragma once

// COM-style basics: result codes, interface identifiers, the reference-counted base
// interface that the SAX layer's objects implement, the two ways those objects keep their
// references, and a small owning pointer.

#include <cstddef>
#include <cstdint>

using HRESULT = std::int32_t;  // negative is failure, zero (and positive) success
using ULONG = std::uint32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}

// A 128-bit interface identifier.
struct IID {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};

constexpr bool operator==(const IID& a, const IID& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.data4[i] != b.data4[i]) {
            return false;
        }
    }
    return true;
}
constexpr bool operator!=(const IID& a, const IID& b) {
    return !(a == b);
}

using REFIID = const IID&;

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The base of every interface: identity and reference counting. Objects are destroyed
// through Release (or by their owner, where the implementing class says so), never
// through a pointer to the interface, hence the protected destructor.
class IUnknown {
  public:
    // On success stores the interface pointer in *object and returns S_OK; otherwise stores
    // nullptr and returns E_NOINTERFACE.
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    ~IUnknown() = default;
};

// The IUnknown identity of an object that implements the one interface I (identifier Iid):
// QueryInterface gives the object as I, with a reference added, for IID_IUnknown and Iid;
// E_POINTER for a null output; nullptr and E_NOINTERFACE for any other identifier.
template <class I, const IID& Iid>
class ComObject : public I {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (iid == IID_IUnknown || iid == Iid) {
            *object = static_cast<I*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

  protected:
    ~ComObject() = default;
};

// A reference-counted object: made with one reference, destroyed by the Release that drops
// the last one. Results of AddRef and Release are the references left.
template <class I, const IID& Iid>
class RefCounted : public ComObject<I, Iid> {
  public:
    ULONG AddRef() override { return ++refCount; }
    ULONG Release() override {
        const ULONG left = --refCount;
        if (left == 0) {
            delete this;
        }
        return left;
    }

  protected:
    RefCounted() = default;
    virtual ~RefCounted() = default;
    // True while someone besides the first owner holds a reference.
    bool heldElsewhere() const { return refCount > 1; }

  private:
    ULONG refCount = 1;
};

// An object whose creator owns it and destroys it: AddRef and Release count nothing, return
// 0 and never destroy it, so references handed out play no part in its lifetime.
template <class I, const IID& Iid>
class OwnerManaged : public ComObject<I, Iid> {
  public:
    ULONG AddRef() override { return 0; }
    ULONG Release() override { return 0; }

  protected:
    ~OwnerManaged() = default;
};

// Holds one reference to a COM object and releases it when it is reset or destroyed. Moves,
// never copies.
template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    // Takes over one reference the caller holds.
    explicit ComPtr(T* object) : held(object) {}
    ~ComPtr() { reset(); }
    ComPtr(ComPtr&& other) noexcept : held(other.release()) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;

    T* get() const { return held; }
    T* operator->() const { return held; }
    explicit operator bool() const { return held != nullptr; }
    bool operator==(std::nullptr_t) const { return held == nullptr; }
    bool operator!=(std::nullptr_t) const { return held != nullptr; }

    // Releases the held reference and takes over `object`'s (nullptr: holds none).
    void reset(T* object = nullptr) {
        T* old = held;
        held = object;
        if (old != nullptr) {
            old->Release();
        }
    }
    // Adds a reference to `object` (when not null), then holds it in place of the old one.
    void share(T* object) {
        if (object != nullptr) {
            object->AddRef();
        }
        reset(object);
    }
    // Gives the held reference up to the caller without releasing it.
    T* release() {
        T* object = held;
        held = nullptr;
        return object;
    }
    // The held pointer with a reference added for the caller (nullptr when none is held).
    T* shareOut() const {
        if (held != nullptr) {
            held->AddRef();
        }
        return held;
    }
    // For a function that stores a new reference through a T**: releases the held one first.
    T** out() {
        reset();
        return &held;
    }

  private:
    T* held = nullptr;
};
