#include "tools/phrase_units.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <espeak-ng/speak_lib.h>

#include <map>
#include <memory>
#include <sstream>

#include "tools/tool_common.h"

namespace {

// espeak-ng's English phonemes in the broad notation of the training code:
// diphthongs become two units (a rising one ends in the glide j), r-coloured
// vowels a vowel and r, syllabic consonants a schwa and the consonant;
// length marks, pauses and glottal stops give no unit. Must stay the same
// table as BROAD in training/voices.py (the drift test compares them).
const std::map<std::string, std::string>& broad_table() {
  static const std::map<std::string, std::string> table = {
      {"p", "p"}, {"b", "b"}, {"t", "t"}, {"d", "d"}, {"k", "k"}, {"g", "g"}, {"f", "f"},
      {"v", "v"}, {"T", "T"}, {"D", "D"}, {"s", "s"}, {"z", "z"}, {"S", "S"}, {"Z", "Z"},
      {"h", "h"}, {"tS", "tS"}, {"dZ", "dZ"}, {"m", "m"}, {"n", "n"}, {"N", "N"}, {"l", "l"},
      {"r", "r"}, {"r-", "r"}, {"w", "w"}, {"j", "j"}, {"x", "h"}, {"C", "h"}, {"t#", "d"},
      {"?", ""}, {":", ""}, {";", ""}, {"|", ""}, {"||", ""},
      {"n-", "@ n"}, {"l-", "@ l"}, {"m-", "@ m"}, {"@L", "@ l"}, {"@-", "@"},
      {"a", "ae"}, {"a#", "@"}, {"aa", "a"}, {"A:", "a"}, {"A", "a"}, {"A@", "a r"}, {"0", "a"},
      {"O:", "O"}, {"O", "O"}, {"O2", "O"}, {"O@", "O r"}, {"o@", "o r"}, {"o", "o"},
      {"oU", "o u"}, {"OI", "O j"}, {"aI", "a j"}, {"aI@", "a j @"}, {"aI3", "a j @ r"},
      {"aU", "a u"}, {"aU@", "a u @"}, {"eI", "e j"}, {"e", "e"}, {"E", "E"}, {"e@", "E r"},
      {"3:", "@ r"}, {"3", "@ r"}, {"@", "@"}, {"@2", "@"}, {"@5", "@"}, {"i", "i"}, {"i:", "i"},
      {"I", "I"}, {"I2", "I"}, {"I#", "I"}, {"i@", "i @"}, {"i@3", "i @ r"}, {"u:", "u"},
      {"u", "u"}, {"U", "U"}, {"U@", "U r"}, {"V", "V"}, {"y", "i"},
      {"t2", "t"}, {"d2", "d"}, {"z2", "z"}, {"n2", "n"}, {"l/", "l"}, {"r/", "r"},
  };
  return table;
}


// espeak-ng keeps its state in the library: one voice, set up once.
void espeak_ready() {
  static bool ready = false;
  if (ready) return;
  if (espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT) < 0)
    throw ToolError("espeak-ng cannot start (is espeak-ng-data installed?)");
  if (espeak_SetVoiceByName("en-us") != EE_OK)
    throw ToolError("espeak-ng has no en-us voice (is espeak-ng-data installed?)");
  ready = true;
  atexit([] { espeak_Terminate(); });  // leaves nothing of the library's for a leak check
}

// espeak-ng's reading of `text`, one mnemonic string per clause, phonemes
// joined by '_' and words by spaces, as "espeak-ng -x --sep=_" prints them.
// With `trace`, espeak-ng's account of how it translated the words is kept
// there: it is where espeak-ng says it found a word unpronounceable.
std::vector<std::string> espeak_clauses(const std::string& text, std::string* trace = nullptr) {
  espeak_ready();
  char* trace_text = nullptr;
  size_t trace_size = 0;
  FILE* trace_stream = trace ? open_memstream(&trace_text, &trace_size) : nullptr;
  if (trace_stream) espeak_SetPhonemeTrace(espeakPHONEMES_TRACE, trace_stream);
  std::vector<std::string> clauses;
  const void* at = text.c_str();
  while (at) {
    const char* phonemes = espeak_TextToPhonemes(&at, espeakCHARS_UTF8, '_' << 8);
    if (phonemes && *phonemes) clauses.push_back(phonemes);
  }
  if (trace_stream) {
    espeak_SetPhonemeTrace(0, nullptr);
    fclose(trace_stream);
    trace->assign(trace_text ? trace_text : "", trace_size);
    free(trace_text);
  }
  return clauses;
}

// Broad units of clauses in espeak-ng's mnemonics: stress marks (' and ,)
// lead a phoneme and are dropped.
std::vector<std::string> units_of_clauses(const std::vector<std::string>& clauses) {
  std::vector<std::string> units;
  for (const std::string& clause : clauses) {
    for (const std::string& word : split_spaces(clause)) {
      size_t start = 0;
      while (start <= word.size()) {
        size_t end = word.find('_', start);
        if (end == std::string::npos) end = word.size();
        std::string phoneme = word.substr(start, end - start);
        phoneme.erase(0, phoneme.find_first_not_of("',"));
        if (!phoneme.empty())
          for (std::string& u : broad_units_of(phoneme)) units.push_back(std::move(u));
        start = end + 1;
      }
    }
  }
  return units;
}

bool is_letter(unsigned char c) { return isalpha(c) || c >= 0x80; }  // any UTF-8 letter too

// Punctuation that only breaks or decorates speech: a word of nothing else
// (a dash between words, a lone quote) is skipped rather than refused.
bool is_pause_mark(unsigned char c) { return strchr(",.;:!?'\"-()", c) != nullptr && c != 0; }

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

// A word espeak-ng found unpronounceable and read as the names of its
// letters: its units are exactly those of its letters read one by one.
// (A dictionary abbreviation such as "ok" is spelt too, but by choice: it
// never counts as unpronounceable.)
bool spelt_out(const std::string& word) {
  std::string trace;
  const std::vector<std::string> reading = espeak_clauses(word, &trace);
  if (trace.find("Unpronouncable") == std::string::npos &&
      trace.find("Unpronounceable") == std::string::npos)
    return false;
  std::vector<std::string> letters;
  for (unsigned char c : word) {
    if (c >= 0x80) return false;  // letters of other scripts: no spelling to compare with
    if (!isalpha(c)) continue;
    for (std::string& u : units_of_clauses(espeak_clauses(std::string(1, static_cast<char>(c)))))
      letters.push_back(std::move(u));
  }
  return units_of_clauses(reading) == letters;
}

}  // namespace

std::vector<std::string> split_spaces(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string item;
  while (in >> item) out.push_back(item);
  return out;
}

std::vector<std::string> broad_units_of(const std::string& phoneme) {
  const auto& table = broad_table();
  auto found = table.find(phoneme);
  if (found == table.end()) {
    const size_t end = phoneme.find_last_not_of("0123456789#/-");
    found = table.find(end == std::string::npos ? std::string() : phoneme.substr(0, end + 1));
    if (found == table.end()) return {};
  }
  return split_spaces(found->second);
}

TextReading read_english_phrase(const std::string& text) {
  const std::string name = "phrase " + in_quotes(text);
  for (const std::string& token : split_spaces(text)) {
    bool letters = false, marks_only = true;
    std::string word;
    for (unsigned char c : token) {
      letters = letters || is_letter(c);
      marks_only = marks_only && is_pause_mark(c);
    }
    if (marks_only) continue;
    if (!letters)
      throw ToolError(name + ": the word " + in_quotes(token) +
                      " has no letters; write numbers and symbols out as words");
    // The word without the punctuation around it, as espeak-ng reads it alone.
    size_t first = 0, last = token.size();
    while (first < last && !is_letter(static_cast<unsigned char>(token[first]))) ++first;
    while (last > first && !is_letter(static_cast<unsigned char>(token[last - 1]))) --last;
    word = token.substr(first, last - first);
    if (spelt_out(word))
      throw ToolError(name + ": espeak-ng can only spell " + in_quotes(word) +
                      " out letter by letter; write it as it sounds, or give its units with --units");
  }
  TextReading reading;
  reading.clauses = espeak_clauses(text);
  reading.units = units_of_clauses(reading.clauses);
  return reading;
}
