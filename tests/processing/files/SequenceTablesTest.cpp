// Capture order, filter keys and the forming of complete filter sequences, on file records alone.
#include <gtest/gtest.h>

#include <cmath>

#include "files/uFileStacking.h"

namespace {

// A negative Channel makes a record without a channel. Fwhm is NAN unless given, which stands for
// a frame without a measured sharpness. The prefix "/n/" is three characters long, and the order
// test cuts it off again with substr(3).
TColorFileInfo Rec(const std::string& Name, int Channel, double Exposure, const std::string& Date,
                   double Fwhm = NAN) {
    TColorFileInfo f;
    f.FileName = "/n/" + Name;
    f.Use = true;
    f.HasChannel = Channel >= 0;
    f.Channel = Channel < 0 ? 0 : Channel;
    f.Exposure = Exposure;
    f.DateObs = Date;
    f.Fwhm = Fwhm;
    return f;
}

// Selects every record by its index. BuildSequences takes such a list and returns its order as
// indices into the same records.
std::vector<int32_t> All(const TColorFileInfos& I) {
    std::vector<int32_t> v;
    for (size_t i = 0; i < I.size(); ++i)
        v.push_back(int32_t(i));
    return v;
}

} // namespace

TEST(FileStackOrder, CaptureOrderAndFilterKey) {
    struct TCase {
        const char *DateA, *NameA, *DateB, *NameB;
        bool After;
    } cases[] = {
        {"2024-01-01T20:00:01", "a", "2024-01-01T20:00:00", "b", true},
        {"2024-01-01T20:00:00", "b", "2024-01-01T20:00:01", "a", false},
        {"2024-01-01T20:00:00", "b", "2024-01-01T20:00:00", "a", true}, // equal times: by name
        {"2024-01-01T20:00:00", "a", "2024-01-01T20:00:00", "b", false},
        {"", "x", "", "x", false},
    };
    // The result is true only when the first record is strictly later. Two equal records give
    // false, as a sort needs from its comparison.
    for (const TCase& c : cases)
        EXPECT_EQ(CaptureOrderAfter(Rec(c.NameA, 1, 1, c.DateA), Rec(c.NameB, 1, 1, c.DateB)), c.After)
            << c.DateA << c.NameA << " vs " << c.DateB << c.NameB;

    TColorFileInfo f = Rec("x", ccG, 1, "");
    // The filter text wins over the channel and loses its outer blanks. With no text the channel's
    // letter serves, and with no channel either the key is empty.
    f.Filter = "  Green ";
    EXPECT_EQ(FilterKey(f), "Green");
    f.Filter = "";
    EXPECT_EQ(FilterKey(f), "G");
    f.HasChannel = false;
    EXPECT_EQ(FilterKey(f), "");
}

// Frames are matched only within one exposure. The 60 s group has just red and the 120 s group
// lacks red, so each has 0 complete sequences and its 1 or 2 frames are left over, although all
// three colors exist in the list.
TEST(FileStackOrder, NoExposureHasAllThreeChannels) {
    TColorFileInfos I = {Rec("r1", ccR, 60, "1"), Rec("g1", ccG, 120, "2"), Rec("b1", ccB, 120, "3")};
    TColorChannelSet set;
    std::vector<int32_t> order;
    std::vector<std::string> log;
    EXPECT_FALSE(BuildSequences(I, All(I), set, order, log));
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "Sequence 60 s: R 1  G 0  B 0  → complete 0, 1 extra frame skipped");
    EXPECT_EQ(log[1], "Sequence 120 s: R 0  G 1  B 1  → complete 0, 2 extra frames skipped");
    EXPECT_EQ(log[2], "Sequence: no complete sequence (each channel needs a frame of the same exposure).");
}

// A color that is absent from the whole list is refused at once, with one line and no count per
// exposure. The luminance frame does not stand in for green.
TEST(FileStackOrder, MissingChannelRefusesSequences) {
    TColorFileInfos I = {Rec("l1", ccL, 60, "1"), Rec("r1", ccR, 60, "2"), Rec("b1", ccB, 60, "3")};
    TColorChannelSet set;
    std::vector<int32_t> order;
    std::vector<std::string> log;
    EXPECT_FALSE(BuildSequences(I, All(I), set, order, log));
    EXPECT_EQ(log, std::vector<std::string>{
                       "Sequence: frames of channel G are missing – cannot stack by sequences."});
}

TEST(FileStackOrder, FiveRedFourGreenFourBlueSharpestSequenceFirst) {
    TColorFileInfos I;
    // Listed out of capture order; the sharpest frame is the third green one; two blue frames
    // share a capture time and go by name.
    for (int k = 4; k >= 0; --k)
        I.push_back(Rec("r" + std::to_string(k), ccR, 30.0004, "T" + std::to_string(k)));
    // Red has 30.0004 s and green 30 s, yet they must fall into one group. Only green has FWHM
    // values, so the unmeasured red and blue frames must not disturb the choice of the sharpest.
    for (int k = 0; k < 4; ++k)
        I.push_back(Rec("g" + std::to_string(k), ccG, 30, "T" + std::to_string(k), k == 2 ? 1.5 : 3.0));
    I.push_back(Rec("b1z", ccB, 30, "T1"));
    I.push_back(Rec("b1a", ccB, 30, "T1"));
    I.push_back(Rec("b0", ccB, 30, "T0"));
    I.push_back(Rec("b3", ccB, 30, "T3"));
    TColorChannelSet set = 0;
    std::vector<int32_t> order;
    std::vector<std::string> log;
    ASSERT_TRUE(BuildSequences(I, All(I), set, order, log));
    EXPECT_EQ(set, ChannelBit(ccR) | ChannelBit(ccG) | ChannelBit(ccB));
    ASSERT_EQ(log.size(), 2u);
    // The scarcest channel sets the number: min(5, 4, 4) = 4 sequences use 12 of the 13 frames,
    // and r4, the last red one, is left over.
    EXPECT_EQ(log[0], "Sequence 30 s: R 5  G 4  B 4  → complete 4, 1 extra frame skipped");
    EXPECT_EQ(log[1], "Reference: sequence with frame g2 (G, FWHM 1.50 px)");
    std::vector<std::string> names;
    for (int32_t i : order)
        names.push_back(I[size_t(i)].FileName.substr(3));
    // By capture order blue runs b0, b1a, b1z, b3, so the third sequence is r2, g2, b1z. It holds
    // the sharpest frame and moves to the front; the others keep their order in time.
    const std::vector<std::string> expected = {"r2", "g2", "b1z", "r0", "g0", "b0",
                                               "r1", "g1", "b1a", "r3", "g3", "b3"};
    EXPECT_EQ(names, expected);
}

TEST(FileStackOrder, LuminanceJoinsTheSetWhenPresent) {
    TColorFileInfos I = {Rec("r", ccR, 10, "1"), Rec("l", ccL, 10, "0"), Rec("b", ccB, 10, "3"),
                         Rec("g", ccG, 10, "2")};
    TColorChannelSet set = 0;
    std::vector<int32_t> order;
    std::vector<std::string> log;
    ASSERT_TRUE(BuildSequences(I, All(I), set, order, log));
    EXPECT_EQ(set, kAllChannels);
    // Within a sequence the order is L, R, G, B, whatever the capture times or the places in the
    // list.
    EXPECT_EQ(order, (std::vector<int32_t>{1, 0, 3, 2}));
    // No frame here has an FWHM, so there is no line about a reference.
    EXPECT_EQ(log, std::vector<std::string>{"Sequence 10 s: L 1  R 1  G 1  B 1  → complete 1"});
}
