// The files of a synchronised run as astropy and fitsverify see them.
#include <gtest/gtest.h>

#include <filesystem>

#include "MultiCamFixture.h"
#include "TestSupport.h"
#include "uMultiCam.h"

using namespace multicamtest;

TEST(MultiCamInterop, AstropyReadsEveryCamerasFrameAndCards) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    ZORV_REQUIRE_PROGRAM("/usr/bin/fitsverify");
    // Light and dark runs differ only in the IMAGETYP card; all other checks in the script hold
    // for both.
    for (const bool light : {true, false}) {
        zorvtest::TempDir dir;
        TServers servers(3);
        TMultiCamOptions o = DefaultMultiCamOptions();
        o.Folder = dir.path().string();
        o.Count = 2;
        o.ExposureS = 0.05;
        o.Light = light;
        o.Target = "M 42";
        auto run = std::make_shared<TMultiCamRun>(servers.Specs(), o);
        const TMultiCamResult r = RunMultiCamSequence(run);
        ASSERT_TRUE(r.Ok) << r.Error;
        // Three cameras with two frames each. Python opens all six by name, so a missing file
        // would fail there as well.
        ASSERT_EQ(r.Files, 6);
        // The script compares all 24 samples with the ramp of that camera, which catches frames
        // saved under the wrong ID. The seven cards of the sequence must stand together in order,
        // hence the distance of 6 between first and last. MCSTART must be the same text in all
        // three files of one frame.
        const auto py = zorvtest::RunPython(R"PY(
import sys, datetime
import numpy as np
from astropy.io import fits
folder, light = sys.argv[1], sys.argv[2] == "1"
keys = ["CAMID", "CAMNAME", "MCSEQ", "MCCOUNT", "MCSTART", "MCSPREAD", "MCSPRDHI"]
comments = ["camera ID of the synchronized sequence", "Alpaca camera", "frame of the synchronized sequence",
            "cameras of the synchronized sequence", "common start (UTC)", "[ms] spread of the exposure starts",
            "[ms] upper bound: first request .. last ack"]
for k in (1, 2):
    starts = set()
    for i, cam in enumerate("ABC"):
        with fits.open("%s/multi_%s_%04d.fits" % (folder, cam, k)) as f:
            h, d = f[0].header, f[0].data.astype(np.int64)
            ramp = [(j * 37 + i * 11) % 4000 for j in range(24)]
            ramp[0] = 1000 + i
            assert d.flatten().tolist() == ramp, (cam, d.flatten().tolist()[:4])
            assert h["IMAGETYP"] == ("Light Frame" if light else "Dark Frame"), h["IMAGETYP"]
            assert h["INSTRUME"] == "Cam%d" % i and h["OBJECT"] == "M 42"
            pos = [list(h.keys()).index(x) for x in keys]
            assert pos == sorted(pos) and pos[-1] - pos[0] == 6, pos
            assert [h.comments[x] for x in keys] == comments
            assert h["CAMID"] == cam and h["CAMNAME"] == "Cam%d" % i
            assert h["MCSEQ"] == k and h["MCCOUNT"] == 3
            assert 0 <= h["MCSPREAD"] <= h["MCSPRDHI"], (h["MCSPREAD"], h["MCSPRDHI"])
            datetime.datetime.fromisoformat(h["MCSTART"])
            starts.add(h["MCSTART"])
    assert len(starts) == 1, starts
print("ok")
)PY",
                                            {o.Folder, light ? "1" : "0"});
        EXPECT_EQ(py.exitCode, 0) << py.output;
        // astropy accepts some headers that break the standard, so one file also goes through the
        // strict checker.
        const auto fv = zorvtest::RunProgram({"/usr/bin/fitsverify", "-q", dir.file("multi_B_0002.fits")});
        EXPECT_EQ(fv.exitCode, 0) << fv.output;
    }
}

TEST(MultiCamInterop, StringCardsReadBackByAstropy) {
    ZORV_REQUIRE_PYTHON("astropy");
    struct TCase {
        // CommentKept is false where the comment has to give way: the value is served first, and
        // the comment is cut or left out when the card is full.
        std::string Value, Expected, Comment;
        bool CommentKept;
    };
    const std::string long70(70, 'x');
    // A card has 80 characters. Ten go to the keyword and "= " and two to the quotes, which leaves
    // 68 for the text. A quote inside is doubled and costs two: 66 letters and a quote make
    // exactly 68, while 67 and a quote would need 69. The quote is then dropped whole, since half
    // a pair would end the string early. Bytes are replaced one by one, so a two-byte letter gives
    // two underscores.
    const TCase cases[] = {
        {"A", "A", "camera ID", true},
        {"it's", "it's", "quote doubled", true},
        {"tab\there\x01", "tab_here_", "control bytes", true},
        {"caf\xc3\xa9", "caf__", "bytes above 126", true},
        {long70, std::string(68, 'x'), "cut at 68", false},
        {std::string(66, 'x') + "'", std::string(66, 'x') + "'", "a quote that just fits", false},
        {std::string(67, 'x') + "'", std::string(67, 'x'), "a quote that does not fit", false},
        {std::string(40, 'y'), std::string(40, 'y'), std::string(60, 'c'), false},
    };
    std::string script = "from astropy.io import fits\nimport sys\nfails = []\n";
    for (const auto& c : cases) {
        const std::string card = MultiCamStringCard("CAMNAME", c.Value, c.Comment);
        ASSERT_EQ(card.size(), 80u);
        // Writes the text as a list of byte values, so quotes, backslashes and control bytes need
        // no escaping in the script. The unsigned loop variable keeps bytes above 127 from
        // becoming negative numbers.
        auto py = [](const std::string& s) {
            std::string o = "bytes([";
            for (const unsigned char ch : s)
                o += std::to_string(int(ch)) + ",";
            return o + "]).decode('latin-1')";
        };
        script += "c = fits.Card.fromstring(" + py(card) + ")\n";
        script += "if c.value != " + py(c.Expected) + " or (c.comment == " + py(c.Comment) +
                  ") != " + (c.CommentKept ? "True" : "False") + ": fails.append((c.value, c.comment))\n";
    }
    // Mismatches are collected and printed together, so one bad card does not hide the ones after
    // it.
    script += "print(fails)\nsys.exit(1 if fails else 0)\n";
    const auto r = zorvtest::RunPython(script);
    EXPECT_EQ(r.exitCode, 0) << r.output;
}
