/*
 * Checks requirement parsing and evaluation through the public interface, with identities put
 * together by one helper. The first test compares the app's and the helper's real requirement
 * texts with a plain boolean formula over every combination of inputs. The others pin down
 * grouping and operator precedence, the texts that must fail with a message, and the limits on
 * length and nesting. Each refusal test uses an identity that would match the valid part of many
 * of its texts, so a parser that ignored the rest would be noticed.
 */
#include "platform/linux/codesign/requirement.h"

#include <gtest/gtest.h>

#include "contract/helper_constants.h"

namespace sensor_helper {

namespace {

using host::Requirement;
using platform::CodeIdentity;

// The marker is the only leaf field set here, so a requirement on another field, such as 1.2.3, is
// unsatisfied by these identities.
CodeIdentity code(std::string identifier, bool anchor, std::optional<std::string> team,
                  bool appStore) {
  CodeIdentity c;
  c.identifier = std::move(identifier);
  c.anchorApple = anchor;
  c.leafOU = std::move(team);
  if (appStore) c.leafFields.insert(platform::kAppStoreMarkerOID);
  return c;
}

// Every combination of identifier, anchor, team and app-store marker.
TEST(Requirement, AppAndHelperRequirementTruthTable) {
  const std::string app(sensor_helper::HelperConstants::appIdentifier);
  const std::string helper(sensor_helper::HelperConstants::helperIdentifier);
  const std::string team(sensor_helper::HelperConstants::teamIdentifier);
  auto appReq = Requirement::parse(sensor_helper::HelperConstants::appRequirement());
  auto helperReq = Requirement::parse(sensor_helper::HelperConstants::helperRequirement());
  ASSERT_TRUE(appReq && helperReq);
  for (const std::string& id : {app, helper, std::string("org.example.other")}) {
    for (bool anchor : {false, true}) {
      for (const std::optional<std::string>& ou :
           {std::optional<std::string>(team), std::optional<std::string>("OTHERTEAM1"),
            std::optional<std::string>()}) {
        for (bool appStore : {false, true}) {
          const CodeIdentity c = code(id, anchor, ou, appStore);
          // An absent OU compares unequal to the team, so it behaves like a foreign one.
          const bool teamMatches = ou == team;
          // The app may qualify by the marker or by the team, while the helper below needs the
          // team even when the marker is present. The loops cover 3 * 2 * 3 * 2 = 36 identities.
          EXPECT_EQ(appReq->isSatisfiedBy(c), id == app && anchor && (appStore || teamMatches))
              << id << anchor << ou.value_or("-") << appStore;
          EXPECT_EQ(helperReq->isSatisfiedBy(c), id == helper && anchor && teamMatches)
              << id << anchor << ou.value_or("-") << appStore;
        }
      }
    }
  }
  EXPECT_FALSE(appReq->isSatisfiedBy(std::nullopt)) << "unsigned code";
  EXPECT_FALSE(helperReq->isSatisfiedBy(std::nullopt));
}

TEST(Requirement, ParenthesesMatter) {
  // Without them "and" binds first: (id and anchor and marker) or OU.
  const auto grouped = Requirement::parse(
      R"(identifier "a" and anchor apple generic and (certificate leaf[field.1.2.3] exists or certificate leaf[subject.OU] = "T"))");
  const auto flat = Requirement::parse(
      R"(identifier "a" and anchor apple generic and certificate leaf[field.1.2.3] exists or certificate leaf[subject.OU] = "T")");
  ASSERT_TRUE(grouped && flat);
  // Only the OU matches. In the flat text that alone satisfies the right side of "or"; in the
  // grouped text the identifier and the anchor are still required.
  const CodeIdentity stranger = code("b", false, "T", false);
  EXPECT_FALSE(grouped->isSatisfiedBy(stranger));
  EXPECT_TRUE(flat->isSatisfiedBy(stranger));
}

TEST(Requirement, PrecedenceOfNotAndOr) {
  struct Case {
    const char* text;
    bool expected;  // for code "a", anchored, team "T", no marker
  };
  const Case cases[] = {
      {"identifier a", true},
      {"identifier \"a\"", true},
      {"identifier b", false},
      {"! identifier b", true},
      {"!identifier a", false},
      {"! identifier a or identifier a", true},  // (!a) or a
      {"! (identifier a or identifier b)", false},
      {"identifier b and identifier a or identifier a", true},  // (b and a) or a
      {"identifier a or identifier b and identifier b", true},  // a or (b and b)
      {"identifier b or identifier a and identifier b", false},
      {"!!identifier a", true},
      {"certificate leaf[field.1.2.3]", false},
      {"certificate leaf[subject.OU] = T", true},
      {"certificate leaf[subject.OU] = \"T\"", true},
      {"identifier \"a\\\"b\"", false},
  };
  const CodeIdentity c = code("a", true, "T", false);
  for (const auto& item : cases) {
    auto requirement = Requirement::parse(item.text);
    // Parsing is asserted separately, since a text that failed to parse would otherwise look like
    // an expected false.
    ASSERT_TRUE(requirement) << item.text;
    EXPECT_EQ(requirement->isSatisfiedBy(c), item.expected) << item.text;
  }
  // The last row of the table shows only that the escaped text differs from "a". This shows that
  // it means the three characters a, quote, b.
  EXPECT_TRUE(Requirement::admits("identifier \"a\\\"b\"", code("a\"b", false, {}, false)));
}

TEST(Requirement, AnythingElseIsAParseErrorAndAdmitsNobody) {
  const char* bad[] = {
      "",
      "identifier",
      "identifier a trailing",
      "identifier a and",
      "identifier a or or identifier b",
      "(identifier a",
      "identifier a)",
      "not identifier a",
      "identifier *a*",
      "identifier a*",
      "identifier = a",
      "anchor apple",
      "anchor trusted",
      "info[CFBundleVersion] = 1",
      "entitlement[\"x\"] exists",
      "certificate root[subject.OU] = T",
      "certificate leaf[subject.CN] = T",
      "certificate leaf[subject.OU] ~ T",
      "certificate leaf[subject.OU] exists",
      "certificate leaf[field.1..2] exists",
      "certificate leaf[field.] exists",
      "certificate leaf[field.1.2] = x",
      "identifier \"a\\b\"",
      "identifier \"unterminated",
      "Identifier a",
      "identifier a && identifier b",
  };
  // Matches "identifier a", so a parser that accepted "identifier a trailing" by its first two
  // words would admit this code.
  const CodeIdentity anyone = code("a", true, "T", true);
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(Requirement::parse(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_FALSE(Requirement::admits(text, anyone)) << text;
  }
}

TEST(Requirement, DeepOrLongTextsAreRefusedNotOverflowed) {
  // These are 200002 tokens, so the token limit refuses the text before any recursive step runs.
  // The same goes for the 100002 tokens of the next check.
  EXPECT_FALSE(
      Requirement::parse(std::string(100000, '(') + "identifier a" + std::string(100000, ')')));
  EXPECT_FALSE(Requirement::parse(std::string(100000, '!') + "identifier a"));
  std::string chain = "identifier a";
  // Nothing is nested here, but the tree would grow one level with each "and". The 30002 tokens
  // are far over the limit of 512.
  for (int i = 0; i < 10000; ++i) chain += " and identifier a";
  EXPECT_FALSE(Requirement::parse(chain));
  // The counterpart to the refusals: 20 levels out of 32 and 42 tokens out of 512 still parse.
  EXPECT_TRUE(Requirement::parse(std::string(20, '(') + "identifier a" + std::string(20, ')')));
}

}  // namespace

}  // namespace sensor_helper
