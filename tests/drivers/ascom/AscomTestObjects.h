// In-process test objects behind the ASCOM dispatch interface: members scripted by name, calls
// recorded, errors raised with and without descriptions, collections 0- or 1-based.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ascom/uAscomCom.h"

namespace zorvtest {

// Thrown by a scripted member: Invoke answers DISP_E_EXCEPTION with this code and text, or
// returns Result directly when it is not DISP_E_EXCEPTION.
struct TTestFault {
    // Reaches the caller as Exc.scode, and only when Result is kDISP_E_EXCEPTION; with another
    // Result, both Code and Description are dropped.
    int32_t Code;
    std::string Description;
    int32_t Result = kDISP_E_EXCEPTION;
    bool Deferred = false; // the text arrives through the deferred fill-in routine
};

class TTestDispatch : public IAscomDispatch {
public:
    using TGetter = std::function<TOleVariant(const std::vector<TOleVariant>& Args)>;
    using TSetter = std::function<void(const TOleVariant& Value)>;
    // A null Get or Put marks a direction the member does not have. Invoke still records such a
    // call and then answers kDISP_E_MEMBERNOTFOUND.
    struct TMember {
        TGetter Get;
        TSetter Put;
    };

    std::vector<std::string> Calls; // "get Name", "put Name=value", "call Name(a,b)"
    // A copy of the arguments as they came in, so last argument first; the lines in Calls and the
    // vector given to a getter have them in natural order.
    TDispParams LastParams;
    uint16_t LastFlags = 0;

    // A property that reads back what was written.
    TTestDispatch& Value(const std::string& Name, TOleVariant V) {
        // Getter and setter share this one cell through the shared_ptr, so a put is what the next
        // get returns.
        auto cell = std::make_shared<TOleVariant>(std::move(V));
        Members[Name] = {[cell](const std::vector<TOleVariant>&) { return *cell; },
                         [cell](const TOleVariant& v) { *cell = v; }};
        return *this;
    }
    TTestDispatch& Method(const std::string& Name, TGetter Fn) {
        Members[Name] = {std::move(Fn), nullptr};
        return *this;
    }
    // Both directions throw with the default Result and without Deferred. A test that needs either
    // of those set scripts a Method that throws its own TTestFault.
    TTestDispatch& Fail(const std::string& Name, int32_t Code, const std::string& Text = "") {
        Members[Name] = {[Code, Text](const std::vector<TOleVariant>&) -> TOleVariant {
                             throw TTestFault{Code, Text};
                         },
                         [Code, Text](const TOleVariant&) {
                             throw TTestFault{Code, Text};
                         }};
        return *this;
    }
    // Afterwards GetIDsOfNames answers kDISP_E_UNKNOWNNAME for the name, and the ids of names that
    // sort after it go down by one.
    TTestDispatch& Remove(const std::string& Name) {
        Members.erase(Name);
        return *this;
    }
    // Runs the getter directly with no arguments, so nothing is added to Calls. The name must be
    // registered, or at() throws std::out_of_range.
    TOleVariant Peek(const std::string& Name) { return Members.at(Name).Get({}); }
    // Compares the start of each line only: "put Gain" finds "put Gain=5", but also "put
    // GainMax=5". Add the "=" or "(" to pin down the name.
    bool Called(const std::string& Prefix) const {
        for (const std::string& c : Calls)
            if (c.rfind(Prefix, 0) == 0) return true;
        return false;
    }

    int32_t GetIDsOfNames(const std::string& Name, int32_t& DispId) override {
        auto it = Members.find(Name);
        if (it == Members.end()) return kDISP_E_UNKNOWNNAME;
        // The id is the position in the name-sorted map, so it holds only while the set of names
        // stays the same. With members A and C, C has id 1; adding B makes it 2.
        DispId = int32_t(std::distance(Members.begin(), it));
        return 0;
    }

    int32_t Invoke(int32_t DispId, uint16_t Flags, TDispParams& Params, TOleVariant& Result, TExcepInfo& Exc,
                   uint32_t&) override {
        // DispId must come from GetIDsOfNames with the members unchanged since, because advancing
        // past the end is undefined.
        auto it = Members.begin();
        std::advance(it, DispId);
        LastParams = Params;
        LastFlags = Flags;
        // A dispatch call carries its arguments last first. Reversing them turns a received {b, a}
        // into {a, b}, the order scripts and Calls use.
        std::vector<TOleVariant> args(Params.Args.rbegin(), Params.Args.rend());
        try {
            if (Flags == DISPATCH_PROPERTYPUT) {
                // Recorded before the setter is looked up or run, so refused and failing puts show
                // up in Calls as well.
                Calls.push_back("put " + it->first + "=" + Text(args.at(0)));
                if (!it->second.Put) return kDISP_E_MEMBERNOTFOUND;
                it->second.Put(args.at(0));
            } else {
                // Only the exact property-get flag counts as "get"; flags that combine it with the
                // method flag are recorded as "call" with an argument list.
                std::string line = (Flags == DISPATCH_PROPERTYGET ? "get " : "call ") + it->first;
                if (Flags != DISPATCH_PROPERTYGET) {
                    line += "(";
                    for (size_t i = 0; i < args.size(); ++i)
                        line += (i ? "," : "") + Text(args[i]);
                    line += ")";
                }
                Calls.push_back(line);
                if (!it->second.Get) return kDISP_E_MEMBERNOTFOUND;
                Result = it->second.Get(args);
            }
        } catch (const TTestFault& f) {
            if (f.Result != kDISP_E_EXCEPTION) return f.Result;
            if (f.Deferred) {
                // The fault is captured by copy because the caught exception is gone by the time
                // the caller runs this routine. Until then Exc has neither text nor code from
                // here.
                Exc.DeferredFillIn = [f](TExcepInfo& e) {
                    e.Description = f.Description;
                    e.scode = f.Code;
                };
            } else {
                Exc.Description = f.Description;
                Exc.scode = f.Code;
            }
            return kDISP_E_EXCEPTION;
        }
        return 0;
    }

private:
    std::map<std::string, TMember> Members;
    // A value whose conversion throws is logged as "?", so recording a call cannot change its
    // outcome.
    static std::string Text(const TOleVariant& v) {
        try {
            return v.AsString();
        } catch (...) {
            return "?";
        }
    }
};

// A collection object with Count and Item, 0- or 1-based.
inline std::shared_ptr<TTestDispatch> MakeCollection(const std::vector<TOleVariant>& Items, int32_t Base) {
    auto c = std::make_shared<TTestDispatch>();
    c->Value("Count", TOleVariant(int32_t(Items.size())));
    c->Method("Item", [Items, Base](const std::vector<TOleVariant>& a) -> TOleVariant {
        // With Base 1 and three items, indexes 1 to 3 map to 0 to 2, while 0 becomes -1 and 4
        // becomes 3, both refused below. With Base 0 the index is used as it is.
        const int32_t i = a.at(0).AsInt() - Base;
        if (i < 0 || i >= int32_t(Items.size())) throw TTestFault{int32_t(0x80070057u), "index out of range"};
        return Items[size_t(i)];
    });
    return c;
}

// Registers Obj under ProgID for AscomCreateObject while the guard lives.
class TRegisteredClass {
public:
    TRegisteredClass(const std::string& ProgID, std::shared_ptr<TTestDispatch> Obj) : FProgID(ProgID) {
        // The factory hands out the same object on each creation, so a test can keep its own
        // pointer and read the Calls made by the driver.
        AscomRegisterClass(ProgID, [Obj]() -> std::shared_ptr<IAscomDispatch> { return Obj; });
    }
    TRegisteredClass(const std::string& ProgID, TAscomClassFactory Factory) : FProgID(ProgID) {
        AscomRegisterClass(ProgID, std::move(Factory));
    }
    ~TRegisteredClass() { AscomRegisterClass(FProgID, nullptr); }

private:
    std::string FProgID;
};

} // namespace zorvtest
