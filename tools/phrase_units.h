// Typed English text to the broad sub-word units a universal keyword network
// is trained on: espeak-ng (en-us) reads the text into its phoneme
// mnemonics, and one table maps each mnemonic to broad units. The training
// code labels its audio the same way (espeak-ng's "-x --sep=_" output through
// the same table), so a phrase typed here names the very units the network
// learnt; tests/tools/phrase_test.cpp checks the two against each other.
#ifndef EARSHOT_TOOLS_PHRASE_UNITS_H
#define EARSHOT_TOOLS_PHRASE_UNITS_H

#include <string>
#include <vector>

// Broad units of one espeak-ng phoneme mnemonic, stress marks removed:
// "eI" -> {"e", "j"}, "t#" -> {"d"}, "?" -> {}. A mnemonic the table lacks
// falls back to its base (allophone digits, '#', '/' and '-' stripped from
// its end); one still unknown gives no unit.
std::vector<std::string> broad_units_of(const std::string& phoneme);

// The items of `text` between runs of white space (a spelling "k ae t s").
std::vector<std::string> split_spaces(const std::string& text);

// What espeak-ng made of one phrase.
struct TextReading {
  std::vector<std::string> units;    // broad units, in order
  std::vector<std::string> clauses;  // espeak-ng's mnemonics, one string per clause
};

// Reads `text` with espeak-ng's en-us voice (initialised on first use).
// Throws ToolError, naming the phrase, for a word without letters (digits,
// symbols) and for a word espeak-ng can only spell out letter by letter;
// the message suggests --units for the latter.
TextReading read_english_phrase(const std::string& text);

#endif
