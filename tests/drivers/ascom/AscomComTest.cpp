// The late-binding layer: dispatch failures and their texts, argument order, collections, the
// driver list and the chooser.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "AscomTestObjects.h"
#include "ascom/uAscomCom.h"

using namespace zorvtest;

namespace {

// Checks what the late-binding helpers hand to a dispatch object and how its failures come back as
// EAscomError codes and texts. Raised runs one call that must fail and returns its exception for
// inspection; if nothing is thrown it marks the test as failed and returns an error with code 0.
// TTestDispatch records the flags and arguments of the last call, and TMapRegistry stands in for
// the system registry. Result variables are reused from call to call, which also shows that old
// contents do not survive.
template <class F> EAscomError Raised(F Fn) {
    try {
        Fn();
    } catch (const EAscomError& e) {
        return e;
    }
    ADD_FAILURE() << "no EAscomError";
    return EAscomError(0, "");
}

// The two maps are independent, so a driver can be listed without having a default value. A
// missing key returns false and leaves the output argument as it was.
class TMapRegistry : public TAscomRegistryReader {
public:
    std::map<std::string, std::vector<std::string>> Keys;
    std::map<std::string, std::string> Defaults;
    bool SubKeyNames(const std::string& Key, std::vector<std::string>& Names) override {
        auto it = Keys.find(Key);
        if (it == Keys.end()) return false;
        Names = it->second;
        return true;
    }
    bool DefaultValue(const std::string& Key, std::string& Value) override {
        auto it = Defaults.find(Key);
        if (it == Defaults.end()) return false;
        Value = it->second;
        return true;
    }
};

} // namespace

TEST(AscomCom, DispatchFailuresCarryTheMemberCodeAndText) {
    auto obj = std::make_shared<TTestDispatch>();
    // The blanks and the line break around the text must be trimmed, or they would end up before
    // the code in the final message.
    obj->Fail("Own", int32_t(0x80040401u), "  Camera is busy\r\n");
    // With no text from the driver, the message falls back to the system text for the code.
    obj->Fail("Silent", kE_FAIL, "");
    obj->Method("Deferred", [](const std::vector<TOleVariant>&) -> TOleVariant {
        // The last field asks for deferred exception details: code and text are there only after
        // the caller has had them filled in, so reading them too early would lose both.
        throw TTestFault{int32_t(0x80040402u), "filled late", kDISP_E_EXCEPTION, true};
    });
    obj->Method("Gone", [](const std::vector<TOleVariant>&) -> TOleVariant {
        throw TTestFault{0, "", kRPC_E_DISCONNECTED};
    });
    obj->Method("NotHere", [](const std::vector<TOleVariant>&) -> TOleVariant {
        throw TTestFault{0, "", kDISP_E_MEMBERNOTFOUND};
    });
    const TOleVariant v(obj);
    TOleVariant r;

    // Gains was never added, so this fails at the name lookup, while NotHere is found and fails in
    // the call. Both give kASCOM_NOT_IMPLEMENTED, so callers need one test for a missing member;
    // only the texts differ.
    EAscomError e = Raised([&] { AscomGet(r, v, "Gains"); });
    EXPECT_EQ(e.Code, kASCOM_NOT_IMPLEMENTED);
    EXPECT_STREQ(e.what(), "Gains: the driver does not have this member");
    e = Raised([&] { AscomGet(r, v, "Own"); });
    EXPECT_EQ(e.Code, int32_t(0x80040401u));
    EXPECT_STREQ(e.what(), "Own: Camera is busy (0x80040401)");
    e = Raised([&] { AscomGet(r, v, "Silent"); });
    EXPECT_STREQ(e.what(), "Silent: Unspecified error (0x80004005)");
    e = Raised([&] { AscomGet(r, v, "Deferred"); });
    EXPECT_STREQ(e.what(), "Deferred: filled late (0x80040402)");
    e = Raised([&] { AscomGet(r, v, "NotHere"); });
    EXPECT_EQ(e.Code, kASCOM_NOT_IMPLEMENTED);
    EXPECT_STREQ(e.what(), "NotHere: not implemented");
    e = Raised([&] { AscomGet(r, v, "Gone"); });
    EXPECT_TRUE(AscomIsDisconnected(e));
    EXPECT_STREQ(e.what(), "Gone: The object invoked has disconnected from its clients. (0x80010108)");
    EXPECT_FALSE(AscomIsDisconnected(EAscomError(kASCOM_NOT_IMPLEMENTED, "")));
    // The other two codes that count as a lost connection, besides kRPC_E_DISCONNECTED above.
    EXPECT_TRUE(AscomIsDisconnected(EAscomError(kCO_E_OBJNOTCONNECTED, "")));
    EXPECT_TRUE(AscomIsDisconnected(EAscomError(kRPC_S_SERVER_UNAVAILABLE, "")));

    // An empty variant has no object to ask, so the error carries kE_POINTER and its text names no
    // member.
    e = Raised([&] { AscomGet(r, TOleVariant(), "Connected"); });
    EXPECT_EQ(e.Code, kE_POINTER);
    EXPECT_STREQ(e.what(), "ASCOM: object is not created");
}

TEST(AscomCom, ArgumentsGoInReverseAndPutNamesItsArgument) {
    auto obj = std::make_shared<TTestDispatch>();
    obj->Method("StartExposure", [](const std::vector<TOleVariant>&) { return TOleVariant(); });
    obj->Value("Gain", TOleVariant(int32_t(0)));
    const TOleVariant v(obj);
    TOleVariant r;
    AscomCall(r, v, "StartExposure", {TOleVariant(2.5), TOleVariant(true)});
    // A method is called with the property-get flag as well, as late-binding clients commonly do,
    // since some servers expose a member as either.
    EXPECT_EQ(obj->LastFlags, DISPATCH_METHOD | DISPATCH_PROPERTYGET);
    ASSERT_EQ(obj->LastParams.Args.size(), 2u);
    // IDispatch takes arguments last first, so the boolean lands at index 0 and the duration 2.5
    // at index 1.
    EXPECT_EQ(obj->LastParams.Args[0].VType(), VT_BOOL);
    EXPECT_DOUBLE_EQ(obj->LastParams.Args[1].AsDouble(), 2.5);
    EXPECT_TRUE(obj->LastParams.NamedArgs.empty());
    EXPECT_TRUE(r.IsEmpty());

    AscomPut(v, "Gain", TOleVariant(int32_t(120)));
    EXPECT_EQ(obj->LastFlags, DISPATCH_PROPERTYPUT);
    ASSERT_EQ(obj->LastParams.Args.size(), 1u);
    // IDispatch requires the new value of a property put to be a named argument with this ID; a
    // get or a method call has no named arguments.
    EXPECT_EQ(obj->LastParams.NamedArgs, std::vector<int32_t>{DISPID_PROPERTYPUT});
    AscomGet(r, v, "Gain");
    EXPECT_EQ(obj->LastFlags, DISPATCH_PROPERTYGET);
    EXPECT_EQ(r.AsInt(), 120);
}

TEST(AscomCom, CollectionsAndArraysAsTexts) {
    // Starts with an old entry to show that an empty collection clears the list.
    std::vector<std::string> list{"stale"};
    auto empty = MakeCollection({}, 0);
    AscomVariantToStrings(list, TOleVariant(empty));
    EXPECT_TRUE(list.empty());
    // A count of 0 ends the work before the probe for the base index, which would fail on an empty
    // collection.
    EXPECT_FALSE(empty->Called("call Item"));

    // 1-based collections are found by the failing probe of item 0.
    for (int32_t base : {0, 1}) {
        // With base 1, Item(0) fails and reading goes on from 1 to 3. The integer 3 becomes text
        // like the other items.
        auto coll = MakeCollection({TOleVariant("Low"), TOleVariant("High"), TOleVariant(int32_t(3))}, base);
        AscomVariantToStrings(list, TOleVariant(coll));
        EXPECT_EQ(list, (std::vector<std::string>{"Low", "High", "3"})) << base;
    }

    // The lower bound is 1, so elements must be addressed from the bound and not from 0.
    auto arr = NewSafeArray(VT_BSTR, {{1, 2}});
    arr->Items = {TOleVariant("Normal"), TOleVariant("Fast")};
    AscomVariantToStrings(list, TOleVariant(arr));
    EXPECT_EQ(list, (std::vector<std::string>{"Normal", "Fast"}));
    auto nums = NewSafeArray(VT_R8, {{0, 2}});
    const double d[2] = {1.5, -2};
    // Numeric arrays keep raw bytes in Data, while text arrays use Items.
    std::memcpy(nums->Data.data(), d, sizeof d);
    AscomVariantToStrings(list, TOleVariant(nums));
    EXPECT_EQ(list, (std::vector<std::string>{"1.5", "-2"}));
    // A plain value is neither a collection nor an array, and gives an empty list rather than an
    // error.
    AscomVariantToStrings(list, TOleVariant(int32_t(5)));
    EXPECT_TRUE(list.empty());
}

TEST(AscomCom, DriverListKeepsTheFirstRegistrationOfAProgId) {
    TMapRegistry reg;
    // The WOW6432Node branch is read first and ProgIDs are compared without case. Of the four
    // names the third repeats the first, so three remain, and the first keeps its own spelling and
    // description.
    reg.Keys["SOFTWARE\\WOW6432Node\\ASCOM\\Camera Drivers"] = {"ASCOM.Simulator.Camera", "Vendor.Cam"};
    reg.Keys["SOFTWARE\\ASCOM\\Camera Drivers"] = {"ascom.simulator.camera", "Other.Cam"};
    reg.Defaults["SOFTWARE\\WOW6432Node\\ASCOM\\Camera Drivers\\ASCOM.Simulator.Camera"] =
        "Camera V2 simulator";
    reg.Defaults["SOFTWARE\\ASCOM\\Camera Drivers\\ascom.simulator.camera"] = "64-bit copy";
    reg.Defaults["SOFTWARE\\ASCOM\\Camera Drivers\\Other.Cam"] = "Other camera";
    TAscomDriverArray list;
    ListAscomDrivers(list, "Camera", reg);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].ProgID, "ASCOM.Simulator.Camera");
    EXPECT_EQ(list[0].Description, "Camera V2 simulator");
    EXPECT_EQ(list[1].Description, "Vendor.Cam"); // no default value: the ProgID
    EXPECT_EQ(list[2].ProgID, "Other.Cam");
    // A device type without a key empties the list left by the call before.
    ListAscomDrivers(list, "Focuser", reg);
    EXPECT_TRUE(list.empty());
    ListAscomDrivers(list, "Telescope"); // this system registers none
    EXPECT_TRUE(list.empty());
}

TEST(AscomCom, ObjectsByProgIdAndTheChooser) {
    // Must run before the registration below, which turns the answer to true.
    EXPECT_FALSE(AscomChooserAvailable());
    try {
        AscomCreateObject("ASCOM.Nothing.Camera");
        FAIL();
    } catch (const EOleSysError& e) {
        // Creation raises the plain system error here; turning it into a readable message is left
        // to the device classes.
        EXPECT_EQ(e.ErrorCode, kCO_E_CLASSSTRING);
    }
    auto chooser = std::make_shared<TTestDispatch>();
    chooser->Value("DeviceType", TOleVariant(""));
    // The suffix proves both directions: the current ProgID is passed in as the argument, and the
    // driver's answer is what AscomChoose returns.
    chooser->Method("Choose",
                    [](const std::vector<TOleVariant>& a) { return TOleVariant(a.at(0).AsString() + ".2"); });
    TRegisteredClass reg("ASCOM.Utilities.Chooser", chooser);
    EXPECT_TRUE(AscomChooserAvailable());
    EXPECT_EQ(AscomChoose("Focuser", "My.Focuser"), "My.Focuser.2");
    EXPECT_EQ(chooser->Peek("DeviceType").AsString(), "Focuser");
}

TEST(AscomCom, VariantConversions) {
    EXPECT_EQ(TOleVariant(2.5).AsInt(), 2);
    EXPECT_EQ(TOleVariant(3.5).AsInt(), 4);
    EXPECT_EQ(TOleVariant("42").AsInt(), 42);
    EXPECT_TRUE(TOleVariant("True").AsBool());
    // COM stores a true boolean as -1, so it must not be compared with 1.
    EXPECT_EQ(TOleVariant(true).AsInt(), -1);
    EXPECT_EQ(TOleVariant(0.25).AsString(), "0.25");
    EXPECT_THROW(TOleVariant("abc").AsDouble(), EVariantError);
    // An object has no numeric value, so the conversion raises the same error type as unreadable
    // text.
    EXPECT_THROW(TOleVariant(std::make_shared<TTestDispatch>()).AsInt(), EVariantError);
}
