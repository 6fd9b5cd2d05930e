// `earshot model phrase` run as a user runs it, over a small universal model
// made here: the front end and speaker network of the shipped model, a
// one-layer main network with one output per sub-word unit, and trailer
// metadata naming the units and the rule for new phrases.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/tools/tool_fixture.h"

namespace {

using json = nlohmann::json;

std::string source_dir() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/tests/"));
}

// The filler, then every unit the training code's broad table produces.
const std::vector<std::string> kUnits = {
    "_", "p", "b", "t", "d",  "k", "g", "f",  "v",  "T", "D", "s", "z", "S", "Z", "h", "tS", "dZ",
    "m", "n", "N", "l", "r",  "w", "j", "@",  "ae", "a", "O", "o", "u", "e", "E", "i", "I",  "U",
    "V"};

int channel(const std::string& unit) {
  return static_cast<int>(std::find(kUnits.begin(), kUnits.end(), unit) - kUnits.begin());
}

std::vector<int> chain_of(const std::string& units) {
  std::vector<int> chain;
  std::istringstream in(units);
  std::string u;
  while (in >> u) chain.push_back(channel(u));
  return chain;
}

class PhraseTool : public ToolFixture {
 protected:
  // The shipped model's JSON form with a new main network, keyword record
  // and trailer.
  // `prior` > 0 puts a raise of the phrases' units into the rule; the
  // logits layer divides by `logit_divisor`.
  std::string write_universal(double prior = 0.0, int logit_divisor = 1, const std::string& name = "universal") {
    const std::string shipped = source_dir() + "/models/hey_computer.model";
    ProgramRun d = run("model dump " + shipped + " -o " + path("shipped.json"));
    EXPECT_EQ(d.status, 0) << d.err;
    json m = json::parse(read_bytes(path("shipped.json")));
    // Two layers (the loader wants a hidden one), all weights zero: every
    // unit's posterior is the same, which is all a scan below needs.
    const int inputs = m["network"]["layers"][0]["input_length"];
    const size_t outputs = kUnits.size();
    const json hidden = {{"element_size", 1}, {"bias_size", 4}, {"divisor", 1},
                         {"input_length", inputs}, {"rows", 8}, {"row_stride", inputs},
                         {"weights", std::vector<int>(8 * static_cast<size_t>(inputs), 0)},
                         {"biases", std::vector<int>(8, 0)}};
    const json logits = {{"element_size", 1}, {"bias_size", 4}, {"divisor", logit_divisor},
                         {"input_length", 8}, {"rows", outputs}, {"row_stride", 8}, {"linear", 1},
                         {"weights", std::vector<int>(8 * outputs, 0)},
                         {"biases", std::vector<int>(outputs, 0)}};
    m["network"] = {{"layers", json::array({hidden, logits})}, {"network_byte_3", 0},
                    {"network_byte_4", 0}, {"network_word_5", 0}};
    json steps = json::array();
    for (size_t c = 0; c < outputs; ++c) steps.push_back({{"step_duration", 3}, {"step_weight", 0.5}});
    m["config"]["keyword"] = {{"entries", json::array({{{"entry_weight", 0.5}, {"indices", {1, 2}}}})},
                              {"steps", steps}, {"window_frames", 30}};
    // Chains of 4 to 7 units need 0 (so that one fires on any audio in the
    // scan below), of 8 to 11 0.1, of 12 or more 0.05.
    json meta = {{"units", kUnits},
                 {"rule", {{"smoothing_frames", 4}, {"floor", 0.02}, {"frames_per_unit", 9},
                           {"window_min_frames", 60}, {"window_max_frames", 150},
                           {"min_units", 4}, {"warn_units", 6},
                           {"thresholds", {{"4", 0.0}, {"8", 0.1}, {"12", 0.05}}}}}};
    if (prior > 0.0) {
      meta["rule"]["prior"] = prior;
      meta["rule"]["prior_from"] = 5;
      meta["rule"]["raised_thresholds"] = {{"5", 0.25}, {"10", 0.125}};
    }
    const std::string text = meta.dump();
    m["trailer"] = {{"checksum", true}, {"bytes", std::vector<uint8_t>(text.begin(), text.end())}};
    std::ofstream(path(name + ".json")) << m.dump();
    ProgramRun b = run("model build " + path(name + ".json") + " -o " + path(name + ".model"));
    EXPECT_EQ(b.status, 0) << b.err;
    return path(name + ".model");
  }

  json dump(const std::string& model) {
    ProgramRun d = run("model dump " + model);
    EXPECT_EQ(d.status, 0) << d.err;
    return d.status == 0 ? json::parse(d.out) : json();
  }
};

TEST_F(PhraseTool, BuildsAModelOfTypedPhrasesOverTheUniversalNetwork) {
  const std::string universal = write_universal();
  const std::string out = path("mine.model");
  // The third phrase is spelt out; "" leaves the second to its text.
  ProgramRun r = run("model phrase \"hey computer\" --phrase \"OK, earshot\" --phrase cats "
                     "--units \"\" --units \"\" --units \"k ae ae t s\" --universal " + universal +
                     " -o " + out + " --json");
  ASSERT_EQ(r.status, 0) << r.err;
  // Four units are allowed but warned about.
  EXPECT_NE(r.err.find("warning: phrase \"cats\": only 4 units"), std::string::npos) << r.err;

  const std::vector<std::string> units = {"h e j k @ m p j u d @ r", "o u k e j i @ r S a t",
                                          "k ae t s"};
  const std::vector<double> thresholds = {0.05, 0.1, 0.0};
  const json printed = json::parse(r.out);
  ASSERT_EQ(printed["phrases"].size(), 3u) << r.out;
  EXPECT_EQ(printed["window_frames"], 12 * 9);  // the longest chain, inside [60, 150]

  const json built = dump(out), before = dump(universal);
  const json& keyword = built["config"]["keyword"];
  ASSERT_EQ(keyword["entries"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::string joined;
    for (const json& u : printed["phrases"][i]["units"]) joined += (joined.empty() ? "" : " ") + u.get<std::string>();
    EXPECT_EQ(joined, units[i]);
    EXPECT_EQ(keyword["entries"][i]["indices"].get<std::vector<int>>(), chain_of(units[i]));
    EXPECT_FLOAT_EQ(keyword["entries"][i]["entry_weight"].get<float>(), static_cast<float>(thresholds[i]));
  }
  EXPECT_EQ(keyword["window_frames"], 108);
  ASSERT_EQ(keyword["steps"].size(), kUnits.size());
  for (const json& s : keyword["steps"]) {
    EXPECT_EQ(s["step_duration"], 4);
    EXPECT_FLOAT_EQ(s["step_weight"].get<float>(), 0.02f);
  }
  // Everything but the keyword record and the trailer is the universal model's.
  for (const char* part : {"network", "speaker_network"}) EXPECT_EQ(built[part], before[part]) << part;
  json config = built["config"], config_before = before["config"];
  config.erase("keyword");
  config_before.erase("keyword");
  EXPECT_EQ(config, config_before);
  // The metadata: units copied, phrases named, the rule left behind.
  ASSERT_TRUE(built["trailer"]["checksum"].get<bool>());
  const std::vector<uint8_t> bytes = built["trailer"]["bytes"];
  const json meta = json::parse(std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(meta["units"].get<std::vector<std::string>>(), kUnits);
  EXPECT_FALSE(meta.contains("rule"));
  EXPECT_EQ(meta["phrases"][1]["text"], "OK, earshot");
  EXPECT_EQ(meta["phrases"][2]["units"], json({"k", "ae", "t", "s"}));

  // inspect loads it (checksum verified) and shows each phrase's text and units.
  ProgramRun inspect = run("model inspect " + out);
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  for (const std::string& line :
       {"phrase 0: \"hey computer\", units " + units[0], "phrase 1: \"OK, earshot\", units " + units[1],
        "phrase 2: \"cats\", units " + units[2], std::string("checksum: verified"),
        std::string("channel 26 (ae): smoothing 4 frames")})
    EXPECT_NE(inspect.out.find(line), std::string::npos) << line << "\n" << inspect.out;
  // A model without metadata still inspects, and says so.
  ProgramRun plain = run("model inspect " + source_dir() + "/models/hey_computer.model");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("metadata: none"), std::string::npos) << plain.out;

  // scan names the phrase that fired by its text: only "cats" (threshold 0)
  // fires on silence.
  const std::string quiet = write_frames("quiet.wav", std::vector<int16_t>(16000, 0));
  ProgramRun scan = run("scan --json --model " + out + " " + quiet);
  ASSERT_EQ(scan.status, 0) << scan.err;
  const std::vector<json> lines = json_lines(scan.out);
  ASSERT_FALSE(lines.empty()) << scan.out;
  EXPECT_EQ(lines[0]["phrase"], 2);
  EXPECT_EQ(lines[0]["text"], "cats");
  ProgramRun text_scan = run("scan --model " + out + " " + quiet);
  EXPECT_NE(text_scan.out.find(", phrase 2 \"cats\", score"), std::string::npos) << text_scan.out;
}

TEST_F(PhraseTool, RefusesWhatCannotBeSaidOrHeardWithAMessageNamingIt) {
  const std::string universal = write_universal();
  const std::string out = path("refused.model");
  struct Case {
    std::string args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"\"call 911 now\"", "phrase \"call 911 now\": the word \"911\" has no letters"},
      {"\"hey bbc\"", "can only spell \"bbc\" out letter by letter; write it as it sounds, or give "
                      "its units with --units"},
      {"hi", "phrase \"hi\": 3 units (h a j) are too short to be safe"},
      {"\"hey computer please turn on all of the lights\"", "are too long for the history"},
      {"\"hey computer\" --units \"h e j q\"", "phrase \"hey computer\": unknown unit \"q\""},
      {"\"hey computer\" --universal " + path("missing.model"),
       "universal model: cannot open " + path("missing.model")},
      {"\"hey computer\" --universal " + source_dir() + "/models/hey_computer.model",
       "not a universal model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const bool own_universal = c.args.find("--universal") != std::string::npos;
    ProgramRun r = run("model phrase " + c.args + (own_universal ? "" : " --universal " + universal) +
                       " -o " + out);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// A rule calibrated with long phrases' units raised: a model whose phrases
// all reach the rule's length raises the logits of exactly their units, by
// the prior times the divisor that turns the last layer's integers into
// softmax units, and takes the raised thresholds; one shorter phrase keeps
// the whole model as it was.
TEST_F(PhraseTool, RaisesTheUnitsOfLongPhrasesByTheRulesPrior) {
  const std::string universal = write_universal(1.5, 64);
  ProgramRun inspect = run("model inspect " + universal);
  EXPECT_NE(inspect.out.find("phrases of 5 units or more raised by 1.5 with thresholds {5: 0.25, 10: 0.125}"),
            std::string::npos) << inspect.out;
  const json before = dump(universal);

  const std::string out = path("raised.model");
  ProgramRun r = run("model phrase \"wake up\" --phrase \"hey computer\" --universal " + universal +
                     " -o " + out + " --json");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["units_raised_by"], 1.5);
  const json built = dump(out);
  ASSERT_EQ(built["network"]["layers"].size(), 2u);
  EXPECT_EQ(built["network"]["layers"][0], before["network"]["layers"][0]);
  std::vector<int> raised(kUnits.size(), 0);
  for (const char* spelt : {"w e j k V p", "h e j k @ m p j u d @ r"})
    for (int c : chain_of(spelt)) raised[static_cast<size_t>(c)] = 96;  // 1.5 x 64
  EXPECT_EQ(built["network"]["layers"][1]["biases"].get<std::vector<int>>(), raised);
  // 6 and 12 units: the raised table's 5 and 10 (the plain one says 0 and 0.05).
  const json& entries = built["config"]["keyword"]["entries"];
  EXPECT_FLOAT_EQ(entries[0]["entry_weight"].get<float>(), 0.25f);
  EXPECT_FLOAT_EQ(entries[1]["entry_weight"].get<float>(), 0.125f);

  // With "cats" (4 units) beside them nothing is raised: cats shares k with
  // both, and its plain threshold was calibrated without a raise.
  ProgramRun mixed = run("model phrase \"wake up\" --phrase \"hey computer\" --phrase cats --units \"\" "
                         "--units \"\" --units \"k ae t s\" --universal " + universal + " -o " +
                         path("mixed.model") + " --json");
  ASSERT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_EQ(json::parse(mixed.out)["units_raised_by"], 0.0);
  const json plain = dump(path("mixed.model"));
  EXPECT_EQ(plain["network"], before["network"]);
  EXPECT_FLOAT_EQ(plain["config"]["keyword"]["entries"][1]["entry_weight"].get<float>(), 0.05f);

  // A prior beyond a few softmax units would let the phrase's units win
  // every window: the universal model is refused, naming the key.
  const std::string wild = write_universal(9.0, 64, "wild");
  ProgramRun refused = run("model phrase \"wake up\" --universal " + wild + " -o " + path("wild-out.model"));
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("rule.prior: expected a number from 0 to 8"), std::string::npos) << refused.err;
}

// The units of typed text must be those the training code labels its audio
// with (training/universal.py: espeak-ng's command line through its table, a unit
// said twice in a row kept once).
TEST_F(PhraseTool, TextUnitsMatchTheTrainingCode) {
  if (access("/usr/bin/python3", X_OK) != 0 ||
      system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "/usr/bin/python3 with numpy is needed to run training/voices.py";
  const std::vector<std::string> phrases = {"hey computer", "ok earshot", "alexa",
                                            "hey jarvis", "turn on the lights", "good morning",
                                            "show me the weather", "stop the music",
                                            "big game"};
  const std::string universal = write_universal();
  std::string args;
  for (const std::string& p : phrases) args += (args.empty() ? "\"" : " --phrase \"") + p + "\"";
  ProgramRun r = run("model phrase " + args + " --universal " + universal + " -o " +
                     path("drift.model") + " --json");
  ASSERT_EQ(r.status, 0) << r.err;
  const json printed = json::parse(r.out);

  std::string list;
  for (const std::string& p : phrases) list += "'" + p + "',";
  const std::string script =
      "import json, training.universal as u\n"
      "print(json.dumps([u.phrase_units(t) for t in [" + list + "]]))\n";
  std::ofstream(path("drift.py")) << script;
  const std::string command = "cd " + source_dir() + " && PYTHONPATH=" + source_dir() +
                              " /usr/bin/python3 " + path("drift.py") + " >" + path("python.json");
  ASSERT_EQ(system(command.c_str()), 0);
  const json expected = json::parse(read_bytes(path("python.json")));
  ASSERT_EQ(expected.size(), phrases.size());
  for (size_t i = 0; i < phrases.size(); ++i)
    EXPECT_EQ(printed["phrases"][i]["units"], expected[i]) << phrases[i];
}

}  // namespace
