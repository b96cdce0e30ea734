// A readable listing of byte code with its constants and protected ranges, and the dump of a running
// state's code into a text file. Diagnostic only.
#pragma once

#include <list>
#include <string>

namespace orvik {

class CharBuffer;
class OPDocumentRec;
class OPExecState;
class var_list_t_;
struct handler_rec_t;

// Appends the listing of code[0, length) to `out`: per instruction its offset, name and operand
// (decoded by the opcode table), jump targets and pushed constants spelled out, then the handler
// records. Truncated operands read as 0; a constant index outside the table is listed as such.
// `document` is not needed for the text.
void OPPrintBytes(unsigned char const* code, int length, var_list_t_ const* constants,
                  std::list<handler_rec_t> const* handlers, CharBuffer* out, OPDocumentRec const* document);

// The folder that receives code dumps, relative to the working folder.
inline constexpr char kCodeDumpFolder[] = "OrvikCodeDumps";

// The file name a dump of code named `name` gets: "NO_NAME" for an empty name, the path characters
// '/', '\', ':', '>' and every ".." replaced by '_', then ".txt".
std::string CodeDumpFileName(char const* name);

// Writes `listing` as the dump of `name` into `folder`, which is created when missing and must be a
// real directory. A file that this process's dumps did not create is never overwritten: the dump
// then goes to the first free name with a number added. Answers 0 and the path written, or a
// negative code.
int WriteCodeDump(char const* folder, char const* name, CharBuffer const& listing, std::string* written);

// Lists s's code from 0 to its end and writes the dump into kCodeDumpFolder, announcing it on
// standard output. A dump that cannot be written is skipped; the script goes on.
void DumpCode(OPExecState* s);

}  // namespace orvik
