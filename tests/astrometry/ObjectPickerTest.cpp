// The object picker's model on a scripted catalogue, then on a small deep_sky.csv through the
// program's shared catalogue.
#include <gtest/gtest.h>

#include <cmath>

#include "TestSupport.h"
#include "uObjectPicker.h"

namespace {

TSkyObject Obj(const std::string& Name, double RA, double Dec) {
    return {Name, RA, Dec, 1, 1, 0};
}

class TScriptedCatalog : public TPickerCatalog {
public:
    bool Has = true;
    TSkyObjectArray All;
    int Searches = 0;
    bool Available() override { return Has; }
    TSkyObjectArray Search(const std::string& Query, int32_t MaxCount) override {
        ++Searches;
        TSkyObjectArray out;
        std::string q = NormalizeObjectName(Query);
        for (const auto& o : All)
            if (NormalizeObjectName(o.Name).find(q) != std::string::npos && int32_t(out.size()) < MaxCount)
                out.push_back(o);
        return out;
    }
    const TSkyObjectArray& Objects() override { return All; }
    TSkyObjectArray SolarSystem(const std::string& Query) override {
        return Query == "Mars" ? TSkyObjectArray{Obj("Mars", 3, 20)} : TSkyObjectArray{};
    }
    std::string ErrorText() override {
        return "Object catalog not found (deep_sky.csv in the ASTAP folder).";
    }
};

} // namespace

TEST(ObjectPicker, FindAndFilters) {
    TScriptedCatalog cat;
    for (int i = 0; i < 60; ++i)
        cat.All.push_back(
            Obj("M" + std::to_string(i + 1) + " / NGC " + std::to_string(1000 + i), i * 0.4, -80 + 3 * i));
    cat.All.insert(cat.All.begin() + 3, Obj("NGC 7000 / North America", 21, 44));
    TObjectPickerModel p(cat);
    std::vector<std::string> picked;
    p.OnSelect = [&](const TSkyObject& o) { picked.push_back(o.Name); };

    p.Find(); // empty field, no filter: nothing
    EXPECT_EQ(cat.Searches, 0);
    EXPECT_TRUE(p.Status.empty());

    p.CatalogFilter = 1; // Messier, empty field: the first 40 in file order
    p.Find();
    ASSERT_EQ(p.Matches.size(), 40u);
    EXPECT_EQ(p.Matches[3].Name, "M4 / NGC 1003");
    EXPECT_EQ(p.Status, "40 matches – select from the list");
    EXPECT_TRUE(p.DroppedDown);

    // The horizon filter without a site restricts nothing.
    p.HorizonOnly = true;
    p.Find();
    EXPECT_EQ(p.Matches.size(), 40u);
    // With a site at latitude 50 the far-southern objects go.
    p.OnGetSite = [](double& lat, double& lon) {
        lat = 50;
        lon = 15;
        return true;
    };
    p.Now = [] { return 45000.5; };
    p.Find();
    EXPECT_LT(p.Matches.size(), 40u);
    for (const auto& o : p.Matches)
        EXPECT_GT(o.Dec, -40);
    p.HorizonOnly = false;
    p.CatalogFilter = 0;
    p.OnGetSite = nullptr;

    // A single match is shown at once, even when it does not equal the query.
    p.Text = "america";
    p.Find();
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked.back(), "NGC 7000 / North America");
    // Several matches: the first is taken at once only when it carries the query as a whole alias.
    p.Text = "M1";
    EXPECT_TRUE(p.SearchFor("M1"));
    EXPECT_EQ(picked.back(), "M1 / NGC 1000");
    EXPECT_FALSE(p.SearchFor("NGC 10"));
    EXPECT_EQ(p.Status.find(" matches – select from the list"), 2u);
    p.PickIndex(2);
    EXPECT_EQ(picked.back(), "M3 / NGC 1002");
    // SearchFor ignores the filters.
    p.CatalogFilter = 3;
    EXPECT_TRUE(p.SearchFor("M5"));
    EXPECT_FALSE(p.Searching);
    p.CatalogFilter = 0;

    p.Text = "M99x";
    p.Find();
    EXPECT_EQ(p.Status, "Object \"M99x\" not found.");
    EXPECT_EQ(p.StatusColor, pcError);
    p.CatalogFilter = 2;
    p.Text = "Zeta";
    p.Find();
    EXPECT_EQ(p.Status, "No object matches the search and the filter.");
}

TEST(ObjectPicker, WithoutCatalogueThePlanetsStillWork) {
    TScriptedCatalog cat;
    cat.Has = false;
    TObjectPickerModel p(cat);
    p.Text = "Mars";
    p.Find();
    ASSERT_EQ(p.Matches.size(), 1u);
    EXPECT_EQ(p.Status.find("Mars"), 0u);
    p.Text = "Vega";
    p.Find();
    EXPECT_EQ(p.Status, "Object catalog not found (deep_sky.csv in the ASTAP folder).");
    EXPECT_EQ(p.StatusColor, pcError);
}

TEST(ObjectPicker, AltitudeInTheStatusLine) {
    TScriptedCatalog cat;
    TObjectPickerModel p(cat);
    p.Now = [] { return 45000.0; };
    p.OnGetSite = [](double& lat, double& lon) {
        lat = 50;
        lon = 15;
        return true;
    };
    p.ShowObject(Obj("Polaris", 2.5, 89.3)); // near the pole: altitude about the latitude, north
    EXPECT_TRUE(p.Status.find(" · altitude 49°, azimuth 359°") != std::string::npos ||
                p.Status.find(" · altitude 50°, azimuth 0°") != std::string::npos ||
                p.Status.find(" · altitude 50°, azimuth 1°") != std::string::npos)
        << p.Status;
    p.ShowObject(Obj("South", 2.5, -80));
    EXPECT_NE(p.Status.find(" · below the horizon ("), std::string::npos);
    EXPECT_EQ(p.StatusHint, p.Status);
}

TEST(ObjectPicker, RealCatalogueFile) {
    zorvtest::TempDir dir;
    std::string file = dir.file("deep_sky.csv");
    zorvtest::WriteFileBytes(file, "RA[0.1s],DEC[\"],name,length[0.1'],width,pa\n"
                                   "25644,148876,M31/NGC224/Andromeda_Galaxy,1780,700,35\n"
                                   "492810,102810,M3/NGC5272,180\n"
                                   "800000,-300000,Sh2-155/Cave_Nebula,500\n");
    SetCatalogMode(cmCapture);
    CatalogPath = file;
    TObjectPickerModel p;
    std::string picked;
    p.OnSelect = [&](const TSkyObject& o) { picked = o.Name; };
    EXPECT_TRUE(p.SearchFor("andromeda"));
    EXPECT_EQ(picked.find("M31"), 0u);
    p.Text = "";
    p.CatalogFilter = 4; // Sharpless
    p.Find();
    ASSERT_EQ(p.Matches.size(), 1u);
    EXPECT_EQ(p.Matches[0].Name.find("Sh2-155"), 0u);
    FreeSharedCatalog();
    CatalogPath.clear();
}
