// The splitter, the element parser and the escaping of the INDI XML layer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "indi/uIndiXml.h"

namespace {

// Feeds byte streams to the splitter, which cuts them into complete elements, hands such elements
// to the parser, which builds a tree, and checks the translation of character references on its
// own. Much of the checking is by comparison: the same input goes through different chunk sizes,
// with or without the splitter's text run, or at different instruction-set levels, and the result
// must not change. Elements are drained after each append until NextElement returns false, since
// one chunk can complete several. The chunk size must be above 0. The instruction-set level
// outlives a test, so tests that change it put it back.
std::vector<std::string> SplitAll(TIndiXmlSplitter& s, const std::string& bytes, size_t chunk) {
    std::vector<std::string> out;
    std::string e;
    for (size_t i = 0; i < bytes.size(); i += chunk) {
        s.Append(bytes.data() + i, int64_t(std::min(chunk, bytes.size() - i)));
        while (s.NextElement(e))
            out.push_back(e);
    }
    return out;
}

} // namespace

TEST(IndiXmlSplitter, CutsTheStreamIntoTopLevelElementsWhateverTheChunkSize) {
    // A ">" inside a quoted attribute does not end the tag, and single quotes count like double
    // ones.
    const std::string a = "<defNumberVector device=\"D\" name=\"N\"><defNumber name=\"X\">1</defNumber>"
                          "<defNumber name='Y' label=\"a>b\">2</defNumber></defNumberVector>";
    const std::string b = "<getProperties version=\"1.7\"/>";
    // The comment holds a ">" and unpaired quotes; a splitter that read quotes inside comments
    // would wait for their end and swallow what follows.
    const std::string c =
        "<message device=\"D\" message=\"x\"><!-- a > comment 'with \" quotes --></message>";
    // The XML declaration, loose text, line ends and a closing tag without an opening one lie
    // between the elements and must not appear in the output.
    const std::string stream =
        "<?xml version=\"1.0\"?>\n" + a + "\n stray text </closing>" + b + "\r\n" + c + "\n";
    // With a chunk of one byte every token is torn apart, so the splitter has to keep its state
    // from one append to the next.
    for (size_t chunk : {size_t(1), size_t(2), size_t(7), size_t(64), stream.size()}) {
        TIndiXmlSplitter s;
        const auto out = SplitAll(s, stream, chunk);
        ASSERT_EQ(out.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(out[0], a);
        EXPECT_EQ(out[1], b);
        EXPECT_EQ(out[2], c);
        std::string e;
        // Once everything is taken, a further call returns false and also clears the string, so no
        // old element is left in it.
        EXPECT_FALSE(s.NextElement(e));
        EXPECT_TRUE(e.empty());
    }
}

TEST(IndiXmlSplitter, RandomChunksOfAMultiMegabyteBlobAndTheBufferShrinksAfterwards) {
    std::string body(5 * 1024 * 1024, 'Q');
    const std::string big = "<setBLOBVector device=\"C\" name=\"CCD1\"><oneBLOB name=\"CCD1\" size=\"9\" "
                            "format=\".fits\">" +
                            body + "</oneBLOB></setBLOBVector>";
    const std::string small = "<setNumberVector device=\"C\" name=\"N\"/>";
    // The fixed seed makes the chunk borders the same in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    TIndiXmlSplitter s;
    std::string all = big + small + small, e;
    std::vector<std::string> out;
    for (size_t i = 0; i < all.size();) {
        // Between 1 and 70000 bytes, but no more than what is left.
        const size_t n = std::min(all.size() - i, size_t(1 + rng() % 70000));
        s.Append(all.data() + i, int64_t(n));
        i += n;
        while (s.NextElement(e))
            out.push_back(e);
    }
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], big);
    EXPECT_EQ(out[2], small);
    // A few small elements give the splitter the occasion to release the memory that the 5 MB
    // element needed.
    for (int i = 0; i < 3; ++i) {
        s.Append(small.data(), int64_t(small.size()));
        while (s.NextElement(e)) {
        }
    }
    // The limit is 1 MiB, well below the size of the large element, so a buffer that kept its size
    // would fail here.
    EXPECT_LE(s.Capacity(), 1048576u);
}

TEST(IndiXmlSplitter, ReportsTheLongestTextRunWhichTheParserStepsOver) {
    std::string body(70000, 'A');
    // Line breaks as in wrapped base64: they belong to the run and do not split it.
    for (size_t i = 0; i < body.size(); i += 77)
        body[i] = '\n';
    std::string withRef = body;
    // Five bytes are replaced by five, so both bodies have the same length and differ only in the
    // reference.
    withRef.replace(40000, 5, "&amp;");
    auto blob = [](const std::string& text) {
        return "<setBLOBVector device=\"C\" name=\"B\">\n <oneBLOB name=\"B\" size=\"3\" format=\".fits\">" +
               text + "</oneBLOB>\n</setBLOBVector>";
    };
    struct TCase {
        std::string Element, Run;
        bool Amp;
    };
    // The run is the raw text, with references still encoded. In the third case the comment ends
    // the run "ab", so "c&amp;def" is the longest, and the "&" inside the comment does not count.
    // An element without text gives an empty run.
    const std::vector<TCase> cases = {
        {blob(body), body, false},
        {blob(withRef), withRef, true},
        {"<message device=\"D\" message=\"m\">ab<!-- <x> & -->c&amp;def</message>", "c&amp;def", true},
        {"<getProperties version=\"1.7\"/>", "", false},
    };
    std::string stream = "stray text\n";
    for (const auto& c : cases)
        stream += c.Element + "\n";
    for (size_t chunk : {size_t(1), size_t(3), size_t(4096), stream.size()}) {
        TIndiXmlSplitter s;
        std::string e;
        size_t k = 0;
        for (size_t i = 0; i < stream.size(); i += chunk) {
            s.Append(stream.data() + i, int64_t(std::min(chunk, stream.size() - i)));
            while (s.NextElement(e)) {
                // Stops before the table is read past its end, should the splitter deliver too
                // many elements.
                ASSERT_LT(k, cases.size());
                const TCase& c = cases[k++];
                ASSERT_TRUE(e == c.Element) << "chunk " << chunk << " element " << k;
                const TIndiTextRun run = s.LongestRun();
                // The start counts from the beginning of the element just returned and not from
                // the beginning of the stream.
                EXPECT_TRUE(e.substr(run.Start, run.Length) == c.Run)
                    << "chunk " << chunk << " element " << k;
                EXPECT_EQ(run.HasAmp, c.Amp) << "chunk " << chunk << " element " << k;
                // With the run, without it and with a run that cannot be the splitter's: one tree.
                TIndiTextRun shifted = run;
                // Moved by one byte, the run no longer begins where the text does. The parser must
                // notice this and scan for itself, because the run is a shortcut and not a source
                // of truth.
                ++shifted.Start;
                // The casts give all three entries the same pointer type, which the braced list
                // needs.
                for (const TIndiTextRun* known : {&run, static_cast<const TIndiTextRun*>(nullptr),
                                                  static_cast<const TIndiTextRun*>(&shifted)}) {
                    auto with = ParseIndiXml(e, true, known);
                    auto plain = ParseIndiXml(e, false);
                    ASSERT_NE(with, nullptr);
                    ASSERT_EQ(with->ChildCount(), plain->ChildCount());
                    // Content gives the text whether it was copied into the node or left in place,
                    // so both kinds of tree can be compared.
                    EXPECT_TRUE(with->Content() == plain->Content());
                    for (int32_t j = 0; j < with->ChildCount(); ++j) {
                        EXPECT_TRUE(with->Child(j)->Content() == plain->Child(j)->Content());
                        EXPECT_EQ(with->Child(j)->Attrs, plain->Child(j)->Attrs);
                        // Large base64 text without references stays in the element text.
                        EXPECT_EQ(with->Child(j)->TextView.data() != nullptr, !c.Amp);
                    }
                }
            }
        }
        EXPECT_EQ(k, cases.size()) << "chunk " << chunk;
    }
}

TEST(IndiXmlSplitter, RefusesTooDeepNesting) {
    TIndiXmlSplitter s;
    std::string deep;
    // The tags are never closed, so no element is complete; the error has to come from the depth
    // itself and not from a finished element.
    for (int i = 0; i < 40; ++i)
        deep += "<a>";
    s.Append(deep.data(), int64_t(deep.size()));
    std::string e;
    EXPECT_THROW(s.NextElement(e), EIndiXmlLimit);
}

TEST(IndiXmlParser, ElementsAttributesAndText) {
    // The declaration and the comment in front and the text behind are skipped. "flag" has no
    // value at all.
    auto n =
        ParseIndiXml("<?xml version='1.0'?> <!-- x --> <oneNumber name=\"X\" flag label='a &amp; b'>  12.5 \n"
                     "</oneNumber> trailing");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Name, "oneNumber");
    // Attribute names are found regardless of case.
    EXPECT_EQ(n->Attribute("NAME"), "X");
    EXPECT_EQ(n->Attribute("label"), "a & b");
    // An attribute without a value is present and empty; the default is for missing ones only.
    EXPECT_EQ(n->Attribute("flag", "none"), "");
    EXPECT_EQ(n->Attribute("missing", "none"), "none");
    // Blanks and line ends in the text are kept, so trimming is left to the caller.
    EXPECT_EQ(n->Text, "  12.5 \n");

    auto v = ParseIndiXml("<defSwitchVector device=\"D\" name=\"S\">a<defSwitch name=\"A\">On</defSwitch>b"
                          "<!-- <defSwitch name=\"skipped\"> -->"
                          "<defSwitch name=\"B\"/>c</defSwitchVector>");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->ChildCount(), 2);
    EXPECT_EQ(v->Child(0)->Attribute("name"), "A");
    EXPECT_EQ(v->Child(0)->Text, "On");
    EXPECT_EQ(v->Child(1)->Attribute("name"), "B");
    // The pieces of text around the children are joined in order, and the comment adds neither
    // text nor a child.
    EXPECT_EQ(v->Text, "abc");

    EXPECT_EQ(ParseIndiXml("  just text"), nullptr);
    EXPECT_EQ(ParseIndiXml("<!-- only a comment -->"), nullptr);
    // An unquoted value is read as a further attribute name.
    auto u = ParseIndiXml("<x a=b/>");
    ASSERT_TRUE(u);
    ASSERT_EQ(u->Attrs.size(), 2u);
    // Attributes are stored as "name=value" in one string, so an empty value leaves the "=" at the
    // end.
    EXPECT_EQ(u->Attrs[0], "a=");
    EXPECT_EQ(u->Attrs[1], "b=");
}

TEST(IndiXmlParser, EveryScanPathFindsTagsAndReferencesAlike) {
    // Long texts with a "<" or an "&" at every offset around the 64-byte blocks that the vector
    // scanners read: each instruction-set level must give the tree that plain C++ gives.
    const int cpuLevel = IndiSimdLevel();
    // Flattens the tree into one string, so that a single comparison covers names, texts and
    // children.
    auto parse = [](const std::string& xml) {
        auto n = ParseIndiXml(xml);
        if (!n) return std::string("null");
        std::string out = n->Name + "|" + n->Text;
        for (int32_t i = 0; i < n->ChildCount(); ++i)
            out += "|" + n->Child(i)->Name + ":" + n->Child(i)->Text;
        return out;
    };
    // Leading blanks move the element against the block borders, so the same text is met at
    // different places within a block.
    for (size_t pad : {size_t(0), size_t(1), size_t(37), size_t(63)}) {
        // 13 and 64 have no common factor, so the 27 positions from 250 to 588 fall on 27
        // different offsets within a block.
        for (size_t at = 250; at < 600; at += 13) {
            std::string body(700, 'A');
            std::string withAmp = body;
            withAmp.replace(at, 5, "&amp;");
            std::string withTag = body;
            withTag.insert(at, "<c>x</c>");
            for (const std::string& text : {body, withAmp, withTag}) {
                const std::string xml = std::string(pad, ' ') + "<oneBLOB name=\"B\">" + text + "</oneBLOB>";
                // Level 0 is the plain C++ scan and provides the expected tree for the levels
                // above it.
                SetIndiSimdLevel(0);
                const std::string plain = parse(xml);
                for (int level = 1; level <= cpuLevel; ++level) {
                    SetIndiSimdLevel(level);
                    EXPECT_EQ(parse(xml), plain) << "level " << level << " pad " << pad << " at " << at;
                }
            }
        }
    }
    SetIndiSimdLevel(cpuLevel);
    EXPECT_NE(parse("<a>" + std::string(300, 'x') + "&lt;" + std::string(300, 'y') + "</a>").find("x<y"),
              std::string::npos);
}

TEST(IndiXmlSplitter, AReferenceInTheLastBlockOfAReadCountsAtEveryLevel) {
    // A BLOB-sized text read up to a few bytes past an "&": every level must note the reference,
    // or the parser leaves the text in place with "&amp;" undecoded.
    const int cpuLevel = IndiSimdLevel();
    const std::string head = "<oneBLOB name=\"B\">";
    for (int level = 0; level <= cpuLevel; ++level) {
        SetIndiSimdLevel(level);
        // Tails of 0 to 70 bytes place the "&" at each distance from the end of the read up to
        // more than one full block.
        for (size_t tail = 0; tail <= 70; ++tail) {
            const std::string first = head + std::string(70000, 'A') + "&amp;" + std::string(tail, 'B');
            const std::string rest = "C</oneBLOB>";
            TIndiXmlSplitter s;
            std::string e;
            s.Append(first.data(), int64_t(first.size()));
            // The element is still incomplete, but its text has been scanned up to here. What was
            // seen must be remembered, since the next append holds only "C" and the closing tag.
            ASSERT_FALSE(s.NextElement(e));
            s.Append(rest.data(), int64_t(rest.size()));
            ASSERT_TRUE(s.NextElement(e));
            EXPECT_TRUE(s.LongestRun().HasAmp) << "level " << level << " tail " << tail;
            // The run is handed over as the splitter noted it; if it claimed that there is no
            // reference, the parser would have no reason to decode the text.
            const auto n = ParseIndiXml(e, true, &s.LongestRun());
            ASSERT_TRUE(n);
            EXPECT_TRUE(n->Content() == std::string(70000, 'A') + "&" + std::string(tail, 'B') + "C")
                << "level " << level << " tail " << tail;
        }
    }
    SetIndiSimdLevel(cpuLevel);
}

TEST(IndiXmlParser, ACutElementEndsAtTheEndOfItsText) {
    // What a replayed recording or a direct caller may hand over: the parser stops at the end.
    const struct {
        const char* Text;
        const char* Tree;
    } cases[] = {
        {"<a><b/", "a[b[]]"},        {"<a/", "a[]"},           {"<a><b x=\"1\"/", "a[b[]]"},
        {"<a><b/><c/", "a[b[]c[]]"}, {"<a>text<b/", "a[b[]]"}, {"<a x='v", "a[]"},
        {"<a><", "a[[]]"},
    };
    // A std::function, because the lambda calls itself and needs a name it can capture.
    std::function<std::string(const TIndiNode&)> dump = [&](const TIndiNode& n) {
        std::string out = n.Name + "[";
        for (const auto& c : n.Children)
            out += dump(*c);
        return out + "]";
    };
    for (const auto& c : cases) {
        // An exact heap copy: reading past its end is what the address sanitizer would see.
        const std::unique_ptr<char[]> copy(new char[std::strlen(c.Text)]);
        std::memcpy(copy.get(), c.Text, std::strlen(c.Text));
        const auto n = ParseIndiXml(std::string_view(copy.get(), std::strlen(c.Text)));
        ASSERT_TRUE(n) << c.Text;
        EXPECT_EQ(dump(*n), c.Tree) << c.Text;
    }
}

TEST(IndiXmlParser, RefusesTooDeepNesting) {
    std::string deep;
    for (int i = 0; i < 40; ++i)
        deep += "<a>";
    // The parser has its own depth limit, since it can be called without the splitter in front;
    // deep input must end in an exception and not in a stack overflow.
    EXPECT_THROW(ParseIndiXml(deep), EIndiXmlLimit);
}

TEST(IndiXmlEscape, ReferencesAndEscapes) {
    // Unknown names stay as they are, and names are case-sensitive. A numeric reference without
    // proper digits becomes "?". Zero, surrogates and values above 0x10FFFF, even those too large
    // for 32 bits, become U+FFFD, the bytes EF BF BD. Valid numbers turn into UTF-8: 233 gives two
    // bytes and 128512 four.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"&lt;&amp;&#65;&#x42;", "<&AB"},
        {"&bogus; &;", "&bogus; &;"},
        {"&#233;", "\xC3\xA9"},
        {"&#;&#x;", "??"},
        {"&#12ab;", "?"},
        {"a & b", "a & b"},
        {"&abcdefghijkl;", "&abcdefghijkl;"}, // 12 bytes before ";": plain "&"
        {"&#128512;", "\xF0\x9F\x98\x80"},
        {"&#0;&#xD800;&#x110000;&#9999999999;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"&LT;", "&LT;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IndiUnescape(std::string_view(c.in)), c.out) << c.in;
    // The five special characters are replaced, while bytes above 127 pass through, so UTF-8 text
    // stays intact.
    EXPECT_EQ(IndiEscape("&<>\"'x\xC3\xA9"), "&amp;&lt;&gt;&quot;&apos;x\xC3\xA9");
}
