/*
 * Exercises header range parsing, signature templates, the preamble and datagram classification
 * with small values whose results can be worked out by hand. Random output is checked only by
 * length, range or character class.
 */
#include "platform/awg/obfs.h"

#include <gtest/gtest.h>

#include "platform/awg/noise.h"

namespace awg {
namespace {

TEST(Obfs, HeaderRanges) {
  EXPECT_EQ(ParseHeaderRange("7")->lo, 7u);
  EXPECT_EQ(ParseHeaderRange("7")->hi, 7u);
  auto r = ParseHeaderRange("100-200");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lo, 100u);
  EXPECT_EQ(r->hi, 200u);
  for (int i = 0; i < 100; i++) EXPECT_TRUE(r->Contains(r->Pick()));
  for (std::string_view bad : {"", "x", "-1", "5-4", "4294967296", "1-", "1-2-3"}) EXPECT_FALSE(ParseHeaderRange(bad)) << bad;
  EXPECT_TRUE(ParseHeaderRange("0-4294967295"));
}

TEST(Obfs, SignatureTemplates) {
  auto t = ParseSignatureTemplate("<b 0xC0FFEE><c><t><r 3><rc 4><rd 5><dz 2>");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  auto p = t->Build(0x01020304);
  // Offsets: fixed bytes 0 to 2, counter 3 to 6, timestamp 7 to 10, random 11 to 13, letters 14 to
  // 17, digits 18 to 22, zeros 23 and 24.
  ASSERT_EQ(p.size(), 3u + 4 + 4 + 3 + 4 + 5 + 2);
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 7), (std::vector<uint8_t>{0xc0, 0xff, 0xee, 1, 2, 3, 4}));
  for (int i = 14; i < 18; i++) EXPECT_TRUE(std::isalpha(p[i]));
  for (int i = 18; i < 23; i++) EXPECT_TRUE(std::isdigit(p[i]));
  EXPECT_EQ(p[23], 0);
  EXPECT_EQ(p[24], 0);
  for (std::string_view bad : {"<b 0xABC>", "<b zz>", "<q 1>", "<r -1>", "<r 70000>", "<r 1", "<>"}) {
    EXPECT_FALSE(ParseSignatureTemplate(bad).ok()) << bad;
  }
  EXPECT_TRUE(ParseSignatureTemplate("").ok());
}

TEST(Obfs, PreambleAndClassify) {
  Obfuscation o;
  o.jc = 3;
  o.jmin = 10;
  o.jmax = 20;
  o.i[0] = *ParseSignatureTemplate("<b 0x01>");
  auto pre = o.Preamble(1);
  // One signature packet plus three junk datagrams; the four templates left empty add nothing.
  ASSERT_EQ(pre.size(), 4u);
  EXPECT_EQ(pre[0], std::vector<uint8_t>{1});
  for (size_t k = 1; k < 4; k++) {
    EXPECT_GE(pre[k].size(), 10u);
    EXPECT_LE(pre[k].size(), 20u);
  }
  o.s = {5, 6, 7, 8};
  o.h = {HeaderRange{10, 19}, HeaderRange{20, 29}, HeaderRange{30, 39}, HeaderRange{40, 49}};
  auto make = [](size_t pad, size_t size, uint32_t h) {
    std::vector<uint8_t> d(pad + size);
    PutLE32(d.data() + pad, h);
    return d;
  };
  EXPECT_EQ(o.Classify(make(5, kInitiationSize, 15)), MsgKind::kInitiation);
  EXPECT_EQ(o.Classify(make(6, kResponseSize, 29)), MsgKind::kResponse);
  EXPECT_EQ(o.Classify(make(7, kCookieReplySize, 30)), MsgKind::kCookieReply);
  EXPECT_EQ(o.Classify(make(8, 100, 44)), MsgKind::kTransport);
  EXPECT_EQ(o.Classify(make(5, kInitiationSize, 1)), MsgKind::kUnknown);
  // One padding byte short makes 152 bytes instead of 153, so the exact length test fails. The
  // transport check then reads zeros at offset 8 and refuses too.
  EXPECT_EQ(o.Classify(make(4, kInitiationSize, 15)), MsgKind::kUnknown);
  // 28 bytes is below the transport minimum of 8 + 32 = 40.
  EXPECT_EQ(o.Classify(make(8, 20, 44)), MsgKind::kUnknown);
  EXPECT_FALSE(o.Check(1420));
  o.h[1] = HeaderRange{15, 16};
  EXPECT_EQ(o.Check(1420).Text(), "header values of h1 and h2 overlap");
  o.h[1] = HeaderRange{20, 29};
  // 65535 - 1451 + 1420 + 32 = 65536, one byte over the limit.
  o.s[3] = 65535 - 1451;
  EXPECT_EQ(o.Check(1420).Text(), "s4 does not fit one datagram");
}

}  // namespace
}  // namespace awg
