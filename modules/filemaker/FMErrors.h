// English descriptions of FileMaker's error numbers, for the XML-interface connector's messages.
#pragma once

namespace filemaker {

// The constant description of the number (the texts live for the process), or null when the number is
// not one of FileMaker's.
char const* GetFMErrorDescription(int number);

}  // namespace filemaker
