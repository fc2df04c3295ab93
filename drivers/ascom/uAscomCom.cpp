/*
 * Carries a late-bound driver call from member name to converted result, and finds the driver
 * objects to call. AscomInvoke is the centre: the get, put and call helpers go through it, and it
 * turns failing HRESULTs into EAscomError. Results come back as TOleVariant, whose conversions
 * raise EVariantError, so callers that tolerate a bad value must catch both kinds. Objects come
 * from a process-wide class table guarded by one mutex, which has to be filled by
 * AscomRegisterClass before AscomCreateObject can succeed. The driver list is read separately,
 * through a registry reader that a caller can replace.
 */
#include "ascom/uAscomCom.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "uTranslate.h"

// ---------------------------------------------------------------------------------------------
// Variants

int64_t TSafeArray::ElementCount() const {
    // An array without dimensions holds nothing; the empty product below would otherwise give 1.
    if (Bounds.empty()) return 0;
    int64_t n = 1;
    // Counts 3 and 2 give 6. A negative count is taken as 0, which makes the whole product 0 and
    // keeps the later conversion to size_t from wrapping.
    for (const TSafeArrayBound& b : Bounds)
        n *= std::max(b.Count, 0);
    return n;
}

// Size 0 is the signal, used by NewSafeArray and SafeArrayElement, that elements of this type live
// in Items and not in Data. A type added here also needs its case in SafeArrayElement.
size_t TSafeArray::ElementSize(uint16_t Type) {
    switch (Type) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_R8:
    case VT_I8:
        return 8;
    default:
        return 0; // held in Items
    }
}

// ElementSize decides which store is filled, and the other stays empty. VT_I4 with counts 3 and 2
// gives 24 zero bytes in Data; VT_BSTR with the same counts gives 6 empty variants in Items.
std::shared_ptr<TSafeArray> NewSafeArray(uint16_t ElementType, const std::vector<TSafeArrayBound>& Bounds) {
    auto a = std::make_shared<TSafeArray>();
    a->ElementType = ElementType;
    a->Bounds = Bounds;
    const size_t n = size_t(a->ElementCount());
    if (const size_t es = TSafeArray::ElementSize(ElementType))
        a->Data.assign(n * es, 0);
    else
        a->Items.resize(n);
    return a;
}

// The value goes into FInt unchecked and is not narrowed, so Type must be one of the types that
// keep their value there and Value must already fit it.
TOleVariant TOleVariant::OfType(uint16_t Type, int64_t Value) {
    TOleVariant v;
    v.FType = Type;
    v.FInt = Value;
    return v;
}

TOleVariant TOleVariant::OfReal(uint16_t Type, double Value) {
    TOleVariant v;
    v.FType = Type;
    // Passing through float gives VT_R4 its single precision: 0.1 is kept as 0.10000000149011612.
    v.FReal = Type == VT_R4 ? double(float(Value)) : Value;
    return v;
}

namespace {

// These types keep their value in FInt. VT_BOOL does so too but is left out, because AsString
// writes it as a word; the other conversions name it beside this test.
bool IsIntegerType(uint16_t t) {
    return t == VT_I1 || t == VT_I2 || t == VT_I4 || t == VT_I8 || t == VT_UI1 || t == VT_UI2 ||
           t == VT_UI4 || t == VT_ERROR;
}

// The whole trimmed text must be a number, so "12abc" fails although its start parses.
// std::from_chars ignores the locale, which makes the decimal sign a point on every machine.
bool ParseNumber(const std::string& S, double& V) {
    const std::string t = TrimText(S);
    if (t.empty()) return false;
    const char* b = t.data();
    const char* e = b + t.size();
    // std::from_chars does not accept a leading plus sign.
    if (*b == '+') ++b;
    const auto r = std::from_chars(b, e, V);
    return r.ec == std::errc() && r.ptr == e;
}

// Being noreturn, it lets the conversions end with this call instead of a return value.
[[noreturn]] void ConversionFailed(uint16_t Type, const char* Target) {
    throw EVariantError(
        fmt::sprintf(Translate("Could not convert variant of type (%d) into type (%s)"), int(Type), Target));
}

} // namespace

bool TOleVariant::AsBool() const {
    // An empty variant converts to false, 0 or an empty text. VT_NULL converts to text alone; as a
    // boolean or a number it raises.
    if (FType == VT_EMPTY) return false;
    if (FType == VT_BOOL || IsIntegerType(FType)) return FInt != 0;
    if (FType == VT_R4 || FType == VT_R8) return FReal != 0;
    if (FType == VT_BSTR) {
        // The words are tried before the number, in any letter case. "2" gives true, "0" gives
        // false, and "yes" matches neither form and raises.
        if (AsciiSameText(TrimText(FStr), "true")) return true;
        if (AsciiSameText(TrimText(FStr), "false")) return false;
        double v;
        if (ParseNumber(FStr, v)) return v != 0;
    }
    ConversionFailed(FType, "Boolean");
}

double TOleVariant::AsDouble() const {
    if (FType == VT_EMPTY) return 0;
    if (FType == VT_BOOL || IsIntegerType(FType)) return double(FInt);
    if (FType == VT_R4 || FType == VT_R8) return FReal;
    if (FType == VT_BSTR) {
        double v;
        if (ParseNumber(FStr, v)) return v;
    }
    ConversionFailed(FType, "Double");
}

int32_t TOleVariant::AsInt() const {
    if (FType == VT_BOOL || IsIntegerType(FType)) {
        // Integers are range-checked as integers, without a detour through double. A VT_UI4 of
        // 4294967295 raises here instead of turning into -1.
        if (FInt < std::numeric_limits<int32_t>::min() || FInt > std::numeric_limits<int32_t>::max())
            ConversionFailed(FType, "Integer");
        return int32_t(FInt);
    }
    // Empty variants, reals and texts take this way, so the text "2.5" becomes 2 and "3.5" becomes
    // 4.
    const double d = AsDouble();
    // Variant conversion rounds halves to even.
    const double r = std::nearbyint(d);
    // The range is tested after rounding: 2147483647.4 still fits, while 2147483647.5 rounds up to
    // 2147483648 and raises. NaN and infinities have to be stopped here because casting them to an
    // integer is undefined.
    if (!std::isfinite(r) || r < -2147483648.0 || r > 2147483647.0) ConversionFailed(FType, "Integer");
    return int32_t(r);
}

std::string TOleVariant::AsString() const {
    switch (FType) {
    case VT_EMPTY:
    case VT_NULL:
        return std::string();
    case VT_BSTR:
        return FStr;
    case VT_BOOL:
        return FInt != 0 ? "True" : "False";
    case VT_R4:
    case VT_R8:
        // Gives the shortest text that reads back as the same double. A VT_R4 shows its widened
        // value, so 0.1 appears as 0.10000000149011612.
        return fmt::format("{}", FReal);
    default:
        if (IsIntegerType(FType)) return std::to_string(FInt);
    }
    ConversionFailed(FType, "String");
}

// The index counts packed elements across all dimensions and must be below ElementCount().
// Items.at raises beyond the end, but the offset into Data is not checked.
TOleVariant SafeArrayElement(const TSafeArray& A, size_t i) {
    if (!A.Items.empty() || TSafeArray::ElementSize(A.ElementType) == 0) return A.Items.at(i);
    // Element 3 of a VT_I4 array starts at byte 12. Data is a plain byte vector, so the cases copy
    // with memcpy rather than read through a cast pointer.
    const uint8_t* p = A.Data.data() + i * TSafeArray::ElementSize(A.ElementType);
    switch (A.ElementType) {
    case VT_I1:
        return TOleVariant::OfType(VT_I1, int8_t(*p));
    case VT_UI1:
        return TOleVariant::OfType(VT_UI1, *p);
    case VT_I2: {
        int16_t v;
        std::memcpy(&v, p, 2);
        return TOleVariant::OfType(VT_I2, v);
    }
    case VT_UI2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return TOleVariant::OfType(VT_UI2, v);
    }
    case VT_BOOL: {
        int16_t v;
        std::memcpy(&v, p, 2);
        // A stored boolean takes two bytes, and any non-zero value becomes the usual -1 through
        // the bool constructor.
        return TOleVariant(v != 0);
    }
    case VT_I4:
    case VT_ERROR: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return TOleVariant::OfType(A.ElementType, v);
    }
    case VT_UI4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return TOleVariant::OfType(VT_UI4, v);
    }
    case VT_I8: {
        int64_t v;
        std::memcpy(&v, p, 8);
        return TOleVariant::OfType(VT_I8, v);
    }
    case VT_R4: {
        float v;
        std::memcpy(&v, p, 4);
        return TOleVariant::OfReal(VT_R4, v);
    }
    case VT_R8: {
        double v;
        std::memcpy(&v, p, 8);
        return TOleVariant(v);
    }
    default:
        return TOleVariant();
    }
}

// ---------------------------------------------------------------------------------------------
// Messages

std::string SysErrorMessage(int32_t Code) {
    switch (Code) {
    case kE_POINTER:
        return Translate("Invalid pointer");
    case kE_FAIL:
        return Translate("Unspecified error");
    case kDISP_E_MEMBERNOTFOUND:
        return Translate("Member not found.");
    case kDISP_E_UNKNOWNNAME:
        return Translate("Unknown name.");
    case kDISP_E_TYPEMISMATCH:
        return Translate("Type mismatch.");
    case kDISP_E_EXCEPTION:
        return Translate("Exception occurred.");
    case kRPC_E_DISCONNECTED:
        return Translate("The object invoked has disconnected from its clients.");
    case kCO_E_OBJNOTCONNECTED:
        return Translate("Object is not connected to server");
    case kRPC_S_SERVER_UNAVAILABLE:
        return Translate("The RPC server is unavailable.");
    case kREGDB_E_CLASSNOTREG:
        return Translate("Class not registered");
    case kCO_E_CLASSSTRING:
        return Translate("Invalid class string");
    default:
        return std::string();
    }
}

namespace {

// Trims white space and control characters at both ends.
std::string TrimControls(const std::string& S) {
    size_t b = 0, e = S.size();
    // The cast matters where char is signed: bytes of 128 and above, as in UTF-8 text, would
    // compare as negative and be trimmed away.
    while (b < e && uint8_t(S[b]) <= ' ')
        ++b;
    while (e > b && uint8_t(S[e - 1]) <= ' ')
        --e;
    return S.substr(b, e - b);
}

// The unsigned cast prints a negative HRESULT as its usual eight digits, such as 0x80040400.
std::string Hex8(int32_t Code) {
    return fmt::sprintf("0x%.8x", uint32_t(Code));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Dispatch

void AscomInvoke(TOleVariant& Result, const TOleVariant& Obj, const std::string& Name, uint16_t Flags,
                 const std::vector<TOleVariant>& Args, bool IsPut) {
    // A variant that was cleared or never assigned ends here, so calling a released driver raises
    // E_POINTER instead of following a null pointer.
    if (!Obj.IsDispatch()) throw EAscomError(kE_POINTER, Translate("ASCOM: object is not created"));
    // This copy of the pointer keeps the object alive until the call returns, even if Obj is
    // cleared meanwhile.
    std::shared_ptr<IAscomDispatch> disp = Obj.Dispatch();
    int32_t id = 0;
    const int32_t h = disp->GetIDsOfNames(Name, id);
    if (h < 0) {
        // Both codes for an unknown member become kASCOM_NOT_IMPLEMENTED, giving callers one code
        // to test; TAscomFocuser::Connect relies on it to fall back to "Link".
        if (h == kDISP_E_UNKNOWNNAME || h == kDISP_E_MEMBERNOTFOUND)
            throw EAscomError(kASCOM_NOT_IMPLEMENTED,
                              Name + Translate(": the driver does not have this member"));
        throw EAscomError(h, Name + ": " + Hex8(h));
    }
    TDispParams params;
    // Automation expects arguments in reverse: a call with {RA, Dec} arrives as {Dec, RA}.
    params.Args.assign(Args.rbegin(), Args.rend()); // the last declared parameter first
    // Automation requires the new value of a property write to be marked with this named argument.
    if (IsPut) params.NamedArgs.push_back(DISPID_PROPERTYPUT);
    TExcepInfo exc;
    uint32_t argErr = 0;
    // Cleared after the object and the arguments were copied, so no result of an earlier call
    // survives a failing Invoke. A failed name lookup above leaves Result as it was.
    Result.Clear();
    const int32_t r = disp->Invoke(id, Flags, params, Result, exc, argErr);
    if (r == kDISP_E_EXCEPTION) {
        // An object may postpone filling in its error details; this has to run before any field of
        // exc is read.
        if (exc.DeferredFillIn) exc.DeferredFillIn(exc);
        // An object reports its error in scode or in wCode; scode wins when it is set.
        const int32_t code = exc.scode != 0 ? exc.scode : int32_t(exc.wCode);
        std::string text = TrimControls(exc.Description);
        if (text.empty()) text = TrimControls(SysErrorMessage(code));
        throw EAscomError(code, fmt::sprintf("%s: %s (%s)", Name, text, Hex8(code)));
    }
    if (r == kDISP_E_MEMBERNOTFOUND || r == kDISP_E_UNKNOWNNAME)
        throw EAscomError(kASCOM_NOT_IMPLEMENTED, Name + Translate(": not implemented"));
    // Only negative HRESULTs are failures; S_FALSE counts as success.
    if (r < 0)
        throw EAscomError(r, fmt::sprintf("%s: %s (%s)", Name, TrimControls(SysErrorMessage(r)), Hex8(r)));
}

void AscomGet(TOleVariant& Result, const TOleVariant& Obj, const std::string& Name) {
    AscomInvoke(Result, Obj, Name, DISPATCH_PROPERTYGET, {}, false);
}

void AscomPut(const TOleVariant& Obj, const std::string& Name, const TOleVariant& Value) {
    TOleVariant ignored;
    AscomInvoke(ignored, Obj, Name, DISPATCH_PROPERTYPUT, {Value}, true);
}

void AscomCall(TOleVariant& Result, const TOleVariant& Obj, const std::string& Name,
               const std::vector<TOleVariant>& Args) {
    // Both flags are passed because a late-bound caller cannot tell a method from a property with
    // arguments, such as "Item" of a collection.
    AscomInvoke(Result, Obj, Name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, Args, false);
}

TOleVariant AscomGetValue(const TOleVariant& Obj, const std::string& Name) {
    TOleVariant v;
    AscomGet(v, Obj, Name);
    return v;
}

bool AscomIsDisconnected(const EAscomError& E) {
    return E.Code == kRPC_E_DISCONNECTED || E.Code == kCO_E_OBJNOTCONNECTED ||
           E.Code == kRPC_S_SERVER_UNAVAILABLE;
}

void ReadAscomCollection(TOleVariantArray& Items, const TOleVariant& Collection) {
    Items.clear();
    const int32_t n = AscomGetValue(Collection, "Count").AsInt();
    if (n <= 0) return;
    int32_t base = 0;
    TOleVariant first;
    try {
        // Any EAscomError counts as a 1-based collection, even a lost connection; in that case the
        // reads below raise again and the error still reaches the caller.
        AscomCall(first, Collection, "Item", {TOleVariant(int32_t(0))});
    } catch (const EAscomError&) {
        base = 1; // the probe's failure only tells the base
    }
    Items.resize(size_t(n));
    for (int32_t i = 0; i < n; ++i) {
        // The probe already fetched item 0 of a 0-based collection, so it is not asked for twice.
        if (i == 0 && base == 0) {
            Items[0] = first;
            continue;
        }
        // With three items, base 0 asks for 1 and 2 here, and base 1 asks for 1, 2 and 3. A
        // failing item passes its error on.
        AscomCall(Items[size_t(i)], Collection, "Item", {TOleVariant(i + base)});
    }
}

void AscomVariantToStrings(std::vector<std::string>& List, const TOleVariant& V) {
    List.clear();
    if (V.IsArray()) {
        const TSafeArray& a = *V.Array();
        if (a.Bounds.empty()) return;
        // Only the first dimension is read. As it runs fastest, its entries are the first n packed
        // elements.
        const int32_t n = std::max(a.Bounds[0].Count, 0);
        List.resize(size_t(n));
        for (int32_t i = 0; i < n; ++i)
            List[size_t(i)] = SafeArrayElement(a, size_t(i)).AsString();
        return;
    }
    if (V.IsDispatch()) {
        TOleVariantArray items;
        ReadAscomCollection(items, V);
        for (const TOleVariant& item : items)
            List.push_back(item.AsString());
    }
}

// ---------------------------------------------------------------------------------------------
// Classes

namespace {

std::mutex ClassLock;
// The map is built on first use, so a class can be registered while other static objects are still
// being constructed. Callers must hold ClassLock.
std::map<std::string, TAscomClassFactory>& Classes() {
    static std::map<std::string, TAscomClassFactory> classes;
    return classes;
}

} // namespace

// ProgIDs are stored in lower case, which makes lookups ignore case; registering one again
// replaces its factory.
void AscomRegisterClass(const std::string& ProgID, TAscomClassFactory Factory) {
    std::lock_guard<std::mutex> lock(ClassLock);
    if (Factory)
        Classes()[AsciiLowerCase(ProgID)] = std::move(Factory);
    else
        Classes().erase(AsciiLowerCase(ProgID));
}

bool AscomClassExists(const std::string& ProgID) {
    std::lock_guard<std::mutex> lock(ClassLock);
    return Classes().count(AsciiLowerCase(ProgID)) != 0;
}

TOleVariant AscomCreateObject(const std::string& ProgID) {
    // The factory is copied under the lock and run after it is released. std::mutex is not
    // recursive, so a factory that itself registers or creates a class would otherwise deadlock.
    TAscomClassFactory factory;
    {
        std::lock_guard<std::mutex> lock(ClassLock);
        auto it = Classes().find(AsciiLowerCase(ProgID));
        if (it != Classes().end()) factory = it->second;
    }
    if (!factory) throw EOleSysError(SysErrorMessage(kCO_E_CLASSSTRING), kCO_E_CLASSSTRING);
    std::shared_ptr<IAscomDispatch> obj = factory();
    // A factory that returns null is reported as E_FAIL; an exception it throws passes through
    // unchanged.
    if (!obj) throw EOleSysError(SysErrorMessage(kE_FAIL), kE_FAIL);
    return TOleVariant(std::move(obj));
}

int32_t AscomCoInitialize() {
    return S_OK_;
}
void AscomCoUninitialize() {}

// ---------------------------------------------------------------------------------------------
// Registry and chooser

namespace {

// Answering false for each key makes ListAscomDrivers skip both of its bases and return an empty
// list.
class TNoAscomRegistry : public TAscomRegistryReader {
public:
    bool SubKeyNames(const std::string&, std::vector<std::string>&) override { return false; }
    bool DefaultValue(const std::string&, std::string&) override { return false; }
};

} // namespace

TAscomRegistryReader& SystemAscomRegistry() {
    static TNoAscomRegistry registry;
    return registry;
}

void ListAscomDrivers(TAscomDriverArray& List, const std::string& DeviceType) {
    ListAscomDrivers(List, DeviceType, SystemAscomRegistry());
}

void ListAscomDrivers(TAscomDriverArray& List, const std::string& DeviceType,
                      TAscomRegistryReader& Registry) {
    List.clear();
    // The 32-bit registry view is read first, so a driver registered in both views is listed once,
    // with the description found there.
    static const char* const bases[2] = {"SOFTWARE\\WOW6432Node\\ASCOM\\", "SOFTWARE\\ASCOM\\"};
    for (const char* base : bases) {
        const std::string key = std::string(base) + DeviceType + " Drivers";
        std::vector<std::string> names;
        if (!Registry.SubKeyNames(key, names)) continue;
        for (const std::string& name : names) {
            bool seen = false;
            for (const TAscomDriver& d : List)
                if (AsciiSameText(d.ProgID, name)) seen = true;
            if (seen) continue;
            // The ProgID serves as description until a default value can be read.
            TAscomDriver d{name, name};
            std::string desc;
            if (Registry.DefaultValue(key + "\\" + name, desc)) d.Description = desc;
            List.push_back(d);
        }
    }
}

bool AscomChooserAvailable() {
    try {
        return AscomClassExists("ASCOM.Utilities.Chooser");
    } catch (...) {
        return false;
    }
}

std::string AscomChoose(const std::string& DeviceType, const std::string& CurrentProgID) {
    TOleVariant chooser = AscomCreateObject("ASCOM.Utilities.Chooser");
    // The chooser must know the device type before Choose, since it selects the drivers to offer.
    AscomPut(chooser, "DeviceType", TOleVariant(DeviceType));
    TOleVariant r;
    AscomCall(r, chooser, "Choose", {TOleVariant(CurrentProgID)});
    // An empty or null answer, as after a cancelled dialog, becomes an empty text.
    return r.AsString();
}

void AscomSetupDialog(const std::string& ProgID) {
    // The dialog runs on an object made for this call alone, released on return; a connected
    // driver object is not touched.
    TOleVariant driver = AscomCreateObject(ProgID);
    TOleVariant r;
    AscomCall(r, driver, "SetupDialog");
}
