// ASCOM drivers bound late, by member name at run time. This system has no COM, so the least
// that the ASCOM drivers call stands here: an automation variant with the types and arrays the
// drivers convert, a dispatch interface that reaches a member by name, creation of an object by
// its ProgID through a class table, the HRESULT texts, the driver registry reader and the
// chooser. On this system no ASCOM driver is installed: the class table and the registry are
// empty, the chooser is unavailable, and ASCOM devices are reached over Alpaca instead. Tests
// register in-process objects behind the same interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uCommon.h"

// Variant types (the automation numbering).
enum : uint16_t {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_ARRAY = 0x2000,
};

// HRESULTs the layer produces or tests.
inline constexpr int32_t S_OK_ = 0;
inline constexpr int32_t S_FALSE_ = 1;
inline constexpr int32_t kE_POINTER = int32_t(0x80004003u);
inline constexpr int32_t kE_FAIL = int32_t(0x80004005u);
inline constexpr int32_t kDISP_E_MEMBERNOTFOUND = int32_t(0x80020003u);
inline constexpr int32_t kDISP_E_UNKNOWNNAME = int32_t(0x80020006u);
inline constexpr int32_t kDISP_E_TYPEMISMATCH = int32_t(0x80020005u);
inline constexpr int32_t kDISP_E_EXCEPTION = int32_t(0x80020009u);
inline constexpr int32_t kASCOM_NOT_IMPLEMENTED = int32_t(0x80040400u);
inline constexpr int32_t kRPC_E_DISCONNECTED = int32_t(0x80010108u);
inline constexpr int32_t kCO_E_OBJNOTCONNECTED = int32_t(0x800401FDu);
inline constexpr int32_t kRPC_S_SERVER_UNAVAILABLE = int32_t(0x800706BAu);
inline constexpr int32_t kREGDB_E_CLASSNOTREG = int32_t(0x80040154u);
inline constexpr int32_t kCO_E_CLASSSTRING = int32_t(0x800401F3u);

// Dispatch flags and the named argument of a property write.
inline constexpr uint16_t DISPATCH_METHOD = 1;
inline constexpr uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
inline constexpr int32_t DISPID_PROPERTYPUT = -3;

class IAscomDispatch;
class TOleVariant;

// A failed conversion of a variant (a text that is no number, an object as a number, ...).
class EVariantError : public Exception {
public:
    using Exception::Exception;
};

// The system's message text for an HRESULT ("" when it has none).
std::string SysErrorMessage(int32_t Code);

// A COM failure of object creation, with its HRESULT and the system's text.
class EOleSysError : public Exception {
public:
    int32_t ErrorCode;
    EOleSysError(const std::string& Msg, int32_t Code) : Exception(Msg), ErrorCode(Code) {}
};

// Every failure of a late-bound call, with the HRESULT.
class EAscomError : public Exception {
public:
    int32_t Code;
    EAscomError(int32_t ACode, const std::string& Msg) : Exception(Msg), Code(ACode) {}
};

// One dimension of a variant array.
struct TSafeArrayBound {
    int32_t Lower = 0;
    int32_t Count = 0;
};

// A variant array: numeric elements packed in Data in their own type, the first dimension
// running fastest; VT_BSTR and VT_VARIANT elements in Items.
struct TSafeArray {
    uint16_t ElementType = VT_VARIANT;
    std::vector<TSafeArrayBound> Bounds; // dimension 1 first
    std::vector<uint8_t> Data;
    std::vector<TOleVariant> Items;

    int32_t Dims() const { return int32_t(Bounds.size()); }
    int64_t ElementCount() const;
    static size_t ElementSize(uint16_t Type);
};

// An automation variant.
class TOleVariant {
public:
    TOleVariant() = default;
    TOleVariant(bool V) : FType(VT_BOOL), FInt(V ? -1 : 0) {}
    TOleVariant(int32_t V) : FType(VT_I4), FInt(V) {}
    TOleVariant(double V) : FType(VT_R8), FReal(V) {}
    TOleVariant(const std::string& V) : FType(VT_BSTR), FStr(V) {}
    TOleVariant(const char* V) : FType(VT_BSTR), FStr(V) {}
    TOleVariant(std::shared_ptr<IAscomDispatch> V) : FType(V ? VT_DISPATCH : VT_EMPTY), FDisp(std::move(V)) {}
    TOleVariant(std::shared_ptr<TSafeArray> A)
        : FType(A ? uint16_t(VT_ARRAY | A->ElementType) : uint16_t(VT_EMPTY)), FArray(std::move(A)) {}
    // A scalar of a given integer type (VT_I2, VT_UI1, VT_ERROR, ...).
    static TOleVariant OfType(uint16_t Type, int64_t Value);
    static TOleVariant OfReal(uint16_t Type, double Value); // VT_R4 or VT_R8

    uint16_t VType() const { return FType; }
    bool IsEmpty() const { return FType == VT_EMPTY; }
    bool IsArray() const { return (FType & VT_ARRAY) != 0 && FArray; }
    bool IsDispatch() const { return FType == VT_DISPATCH && FDisp; }
    const std::shared_ptr<IAscomDispatch>& Dispatch() const { return FDisp; }
    const std::shared_ptr<TSafeArray>& Array() const { return FArray; }
    void Clear() { *this = TOleVariant(); }

    // The ordinary conversions; EVariantError when the value does not convert.
    bool AsBool() const;
    int32_t AsInt() const;
    double AsDouble() const;
    std::string AsString() const;

private:
    uint16_t FType = VT_EMPTY;
    int64_t FInt = 0;
    double FReal = 0;
    std::string FStr;
    std::shared_ptr<IAscomDispatch> FDisp;
    std::shared_ptr<TSafeArray> FArray;
};

using TOleVariantArray = std::vector<TOleVariant>;

// Element I of a variant array (packed order, the first dimension fastest) as a variant.
TOleVariant SafeArrayElement(const TSafeArray& A, size_t I);
// A variant array of the given bounds, its elements zero or empty.
std::shared_ptr<TSafeArray> NewSafeArray(uint16_t ElementType, const std::vector<TSafeArrayBound>& Bounds);

// The exception information a member fills when it raises its own error.
struct TExcepInfo {
    uint16_t wCode = 0;
    std::string Source;
    std::string Description;
    int32_t scode = 0;
    std::function<void(TExcepInfo&)> DeferredFillIn;
};

// The argument block of one call: the arguments in reverse order of declaration, and the
// named arguments (DISPID_PROPERTYPUT for a property write).
struct TDispParams {
    std::vector<TOleVariant> Args;
    std::vector<int32_t> NamedArgs;
};

// An automation object reached by member name.
class IAscomDispatch {
public:
    virtual ~IAscomDispatch() = default;
    // 0 and the member's id, or DISP_E_UNKNOWNNAME / another HRESULT.
    virtual int32_t GetIDsOfNames(const std::string& Name, int32_t& DispId) = 0;
    virtual int32_t Invoke(int32_t DispId, uint16_t Flags, TDispParams& Params, TOleVariant& Result,
                           TExcepInfo& ExcepInfo, uint32_t& ArgErr) = 0;
};

// One late-bound call; raises EAscomError on every failure. Args in declaration order.
void AscomInvoke(TOleVariant& Result, const TOleVariant& Obj, const std::string& Name, uint16_t Flags,
                 const std::vector<TOleVariant>& Args, bool IsPut);
void AscomGet(TOleVariant& Result, const TOleVariant& Obj, const std::string& Name);
void AscomPut(const TOleVariant& Obj, const std::string& Name, const TOleVariant& Value);
void AscomCall(TOleVariant& Result, const TOleVariant& Obj, const std::string& Name,
               const std::vector<TOleVariant>& Args = {});
// The value of a property read, for short call sites.
TOleVariant AscomGetValue(const TOleVariant& Obj, const std::string& Name);
// True for the codes of a driver that went away (RPC_E_DISCONNECTED, CO_E_OBJNOTCONNECTED,
// RPC_S_SERVER_UNAVAILABLE).
bool AscomIsDisconnected(const EAscomError& E);

// The items of an ASCOM collection ("Count", "Item"); the base index is probed: "Item" (0)
// succeeding means 0-based, raising means 1-based.
void ReadAscomCollection(TOleVariantArray& Items, const TOleVariant& Collection);
// An array or a collection as texts; anything else gives an empty list.
void AscomVariantToStrings(std::vector<std::string>& List, const TOleVariant& V);

// ---------------------------------------------------------------------------------------------
// Object creation by ProgID

using TAscomClassFactory = std::function<std::shared_ptr<IAscomDispatch>()>;
// Makes a ProgID creatable in this process (the tests' in-process drivers); a null factory
// removes it.
void AscomRegisterClass(const std::string& ProgID, TAscomClassFactory Factory);
// True when the ProgID resolves to a class.
bool AscomClassExists(const std::string& ProgID);
// Creates the object of a ProgID; EOleSysError with the HRESULT when it cannot.
TOleVariant AscomCreateObject(const std::string& ProgID);

// COM initialisation of the calling thread (single-threaded apartment): an HRESULT, S_OK or
// S_FALSE on success; and its end.
int32_t AscomCoInitialize();
void AscomCoUninitialize();

// ---------------------------------------------------------------------------------------------
// Installed drivers

struct TAscomDriver {
    std::string ProgID;
    std::string Description;
};
using TAscomDriverArray = std::vector<TAscomDriver>;

// Read-only access to the machine's driver registrations, keys written with '\'.
class TAscomRegistryReader {
public:
    virtual ~TAscomRegistryReader() = default;
    // False when the key does not open.
    virtual bool SubKeyNames(const std::string& Key, std::vector<std::string>& Names) = 0;
    virtual bool DefaultValue(const std::string& Key, std::string& Value) = 0;
};
// The machine's registry: nothing is registered on this system.
TAscomRegistryReader& SystemAscomRegistry();

// DeviceType: "Camera", "Telescope", "FilterWheel" or "Focuser".
void ListAscomDrivers(TAscomDriverArray& List, const std::string& DeviceType);
void ListAscomDrivers(TAscomDriverArray& List, const std::string& DeviceType, TAscomRegistryReader& Registry);

// The ASCOM Platform's chooser is installed.
bool AscomChooserAvailable();
std::string AscomChoose(const std::string& DeviceType, const std::string& CurrentProgID);
void AscomSetupDialog(const std::string& ProgID);
