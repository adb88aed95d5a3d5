// Text forms of values for the demonstration's output lines.
#ifndef VORLISK_DEMO_TEXT_H_
#define VORLISK_DEMO_TEXT_H_

#include <string>

#include "vorlisk/emitter.h"

// A value's text: strings (std::string, C strings, std::string_view) as their
// characters, unquoted; integers and floating point as decimals; bool as
// true/false; anything else as a placeholder that names its type.
std::string TextForm(const vorlisk::Value& value);

// True for the kinds of value that count as strings in JoinText.
bool IsString(const vorlisk::Value& value);

// The line rule: the values' texts with exactly one space between neighbours.
std::string JoinLine(const vorlisk::ValueList& values);

// The join rule: the values' texts run together, with one space between two
// neighbours only when neither of them is a string.
std::string JoinText(const vorlisk::ValueList& values);

#endif  // VORLISK_DEMO_TEXT_H_
