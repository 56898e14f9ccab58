#include "rewrite.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace ravuzav {
namespace rewrite {
namespace {

// A newline is a space token in ordinary code but dir_end when it closes a directive, so directive
// boundaries can be found from the kinds alone, without looking at the text.
enum class kind { space, comment, ident, number, string, chr, punct, dir_begin, dir_end };

// A half-open byte range [b, e) of the source. Tokens follow each other without gaps, spaces and
// comments included, so every offset an edit needs can be taken from a token.
struct token {
  kind k;
  std::size_t b, e;
};

// Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one token. The cast matters:
// isalpha is undefined for a negative char.
bool ident_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool ident_char(char c) {
  return ident_start(c) || std::isdigit(static_cast<unsigned char>(c));
}

// Longest first: "<<<" and ">>>" are tokens of their own here, which C++ never forms except in
// operator<<<T> (recognised by the keyword before it) and template closers (counted as three).
const char* const puncts[] = {"<<<", ">>>", "<<=", ">>=", "<=>", "->*", "...", "::", "->", "++",
                              "--",  "<<",  ">>",  "<=",  ">=",  "==",  "!=",  "&&", "||", "+=",
                              "-=",  "*=",  "/=",  "%=",  "&=",  "|=",  "^=",  "##", ".*"};

// One forward pass that accepts malformed input: an unterminated comment or raw string runs to the
// end of the source, an ordinary literal stops at its line end, and an unknown byte becomes a
// one-character punct. Each turn of the loop consumes at least one byte.
class lexer {
 public:
  explicit lexer(std::string_view s) : s_(s) {}

  // The order of the tests decides the result. Line splices come before newlines so they cannot
  // end a directive, comments before punctuation, and numbers before punctuation so that .5 is one
  // number and not a dot and a 5.
  std::vector<token> run() {
    std::vector<token> out;
    bool line_start = true, in_directive = false, header_name_next = false;
    std::size_t i = 0;
    auto push = [&](kind k, std::size_t b, std::size_t e) { out.push_back({k, b, e}); };
    while (i < s_.size()) {
      const char c = s_[i];
      const std::size_t b = i;
      // A spliced line is plain space and leaves in_directive set, so a #define continued over
      // several lines stays one directive and reaches the rewriter as one segment.
      if (c == '\\' && i + 1 < s_.size() && (s_[i + 1] == '\n' || s_[i + 1] == '\r')) {
        i += 2;
        // After the jump, s_[i - 1] is the character that followed the backslash. If it is a
        // carriage return, its newline is taken too; left behind, that newline would end the
        // directive.
        if (s_[i - 1] == '\r' && i < s_.size() && s_[i] == '\n') ++i;
        push(kind::space, b, i);
        continue;
      }
      if (c == '\n') {
        ++i;
        push(in_directive ? kind::dir_end : kind::space, b, i);
        in_directive = false;
        line_start = true;
        continue;
      }
      // Blanks do not clear line_start, so an indented # still opens a directive. The carriage
      // return of a CRLF ending is a blank here, and the newline after it does the work.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        while (i < s_.size() &&
               (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\r' || s_[i] == '\f' || s_[i] == '\v'))
          ++i;
        push(kind::space, b, i);
        continue;
      }
      if (c == '/' && next(i) == '/') {
        // A line comment ends at the newline, which stays a token (it may end a directive).
        while (i < s_.size() && s_[i] != '\n') {
          // A backslash before the newline carries the comment on to the next line, so both
          // characters are stepped over.
          if (s_[i] == '\\' && i + 1 < s_.size() && s_[i + 1] == '\n') ++i;
          ++i;
        }
        push(kind::comment, b, i);
        continue;
      }
      if (c == '/' && next(i) == '*') {
        const std::size_t end = s_.find("*/", i + 2);
        i = end == std::string_view::npos ? s_.size() : end + 2;
        push(kind::comment, b, i);
        continue;
      }
      // A # opens a directive only as the first thing on its line apart from blanks and comments.
      // Inside a directive it is the stringizing operator and falls through to the punctuation
      // below.
      if (c == '#' && line_start && !in_directive) {
        ++i;
        push(kind::dir_begin, b, i);
        in_directive = true;
        line_start = false;
        header_name_next = false;
        directive_words_ = 0;
        continue;
      }
      line_start = false;
      // A header name is taken whole as one string token: <sys/types.h> would otherwise break into
      // puncts and names, and a backslash in it is not an escape. The flag holds only for the
      // token right after the directive's name, so #include HEADER clears it.
      if (in_directive && header_name_next && (c == '<' || c == '"')) {
        const char close = c == '<' ? '>' : '"';
        i = b + 1;
        while (i < s_.size() && s_[i] != close && s_[i] != '\n')
          ++i;
        // An unclosed header name stops before the newline, which still has to end the directive.
        if (i < s_.size() && s_[i] == close) ++i;
        push(kind::string, b, i);
        header_name_next = false;
        continue;
      }
      header_name_next = false;
      if (ident_start(c)) {
        while (i < s_.size() && ident_char(s_[i]))
          ++i;
        const std::string_view word = s_.substr(b, i - b);
        // A prefix belongs to its literal only when the quote follows at once, so u8"x" is one
        // string token while u8 alone is a name. A prefix ending in R before a double quote
        // selects the raw form, where backslashes and newlines are ordinary text.
        if (i < s_.size() && (s_[i] == '"' || s_[i] == '\'') && encoding_prefix(word)) {
          i = word.back() == 'R' && s_[i] == '"' ? raw_string(i) : quoted(i, s_[i]);
          push(s_[b + word.size()] == '"' ? kind::string : kind::chr, b, i);
          continue;
        }
        push(kind::ident, b, i);
        // Only the first word of a directive can announce a header name; in #define include "x"
        // the first word is define, so the later include does not.
        if (in_directive && ++directive_words_ == 1)
          header_name_next = word == "include" || word == "include_next" || word == "import";
        continue;
      }
      if (std::isdigit(static_cast<unsigned char>(c)) ||
          (c == '.' && std::isdigit(static_cast<unsigned char>(next(i))))) {
        i = pp_number(i);
        push(kind::number, b, i);
        continue;
      }
      if (c == '"' || c == '\'') {
        i = quoted(i, c);
        push(c == '"' ? kind::string : kind::chr, b, i);
        continue;
      }
      std::size_t len = 1;
      // The first match wins, so the table's order gives the longest token: >>> is tried before
      // >>, and >> before the single > that is the fallback length of one. Near the end of the
      // source substr returns fewer characters and the comparison simply fails.
      for (const char* p : puncts) {
        const std::string_view ps(p);
        if (s_.substr(i, ps.size()) == ps) {
          len = ps.size();
          break;
        }
      }
      i += len;
      push(kind::punct, b, i);
    }
    // A directive on a last line without a newline gets an empty dir_end, so every dir_begin has
    // its partner.
    if (in_directive) push(kind::dir_end, s_.size(), s_.size());
    return out;
  }

 private:
  // Returns a null character past the end, so callers can look one character ahead without a
  // bounds test.
  char next(std::size_t i) const { return i + 1 < s_.size() ? s_[i + 1] : '\0'; }

  static bool encoding_prefix(std::string_view w) {
    return w == "u8" || w == "u" || w == "U" || w == "L" || w == "R" || w == "u8R" || w == "uR" ||
           w == "UR" || w == "LR";
  }

  // Takes the offset of the opening quote and returns the offset just past the closing one.
  // Skipping the character after a backslash passes over an escaped quote and also over a spliced
  // newline; a bare newline ends the literal, so a stray apostrophe costs one line and not the
  // rest of the source.
  std::size_t quoted(std::size_t i, char q) const {
    ++i;
    while (i < s_.size() && s_[i] != q && s_[i] != '\n') {
      if (s_[i] == '\\' && i + 1 < s_.size()) ++i;
      ++i;
    }
    return i < s_.size() && s_[i] == q ? i + 1 : i;
  }

  // The terminator is built from the delimiter between the quote and the parenthesis. For
  // R"x(a)")x" it is )x", so the )" in the middle does not end the literal.
  std::size_t raw_string(std::size_t i) const {
    const std::size_t open = s_.find('(', i + 1);
    if (open == std::string_view::npos) return s_.size();
    const std::string close = ")" + std::string(s_.substr(i + 1, open - i - 1)) + "\"";
    const std::size_t end = s_.find(close, open + 1);
    return end == std::string_view::npos ? s_.size() : end + close.size();
  }

  // Follows the preprocessor's loose idea of a number, so 1e+5, 0x1p-3 and 1'000 are each one
  // token. The sign is taken only after an exponent letter, which leaves 1+2 as three tokens, and
  // an apostrophe taken as a separator cannot open a character literal.
  std::size_t pp_number(std::size_t i) const {
    ++i;
    while (i < s_.size()) {
      const char c = s_[i];
      if ((c == '+' || c == '-') &&
          (s_[i - 1] == 'e' || s_[i - 1] == 'E' || s_[i - 1] == 'p' || s_[i - 1] == 'P')) {
        ++i;
      } else if (c == '\'' && i + 1 < s_.size() && ident_char(s_[i + 1])) {
        i += 2;  // a digit separator
      } else if (ident_char(c) || c == '.') {
        ++i;
      } else {
        break;
      }
    }
    return i;
  }

  std::string_view s_;
  // Identifiers seen so far in the current directive; reset at each opening #.
  int directive_words_ = 0;
};

// Replaces the source range [b, e) with text. Equal offsets make a pure insertion.
struct edit {
  std::size_t b, e;
  std::string text;
};

std::size_t count_newlines(std::string_view s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Words that look like identifiers to the lexer but cannot end an operand or name a type in front
// of a declarator. They tell return clock(), a call, from clock_t clock(), a declaration, and stop
// the backward walk over a launched kernel.
bool is_keyword_before_expression(std::string_view w) {
  static const char* const words[] = {
      "return", "case",   "else",   "do",      "throw",    "co_await", "co_return", "co_yield",
      "new",    "delete", "sizeof", "alignof", "typeid",   "if",       "while",     "for",
      "switch", "and",    "or",     "not",     "decltype", "noexcept", "goto",      "operator"};
  return std::any_of(std::begin(words), std::end(words), [&](const char* k) { return w == k; });
}

const char* const unsupported_ptx =
    "_Pragma(\"GCC error \\\"inline PTX (asm) is not supported on the host backend\\\"\")";

// Good for a single run(), since edits and scope state pile up and are not cleared. It holds a
// view of the source and a reference to the options, so both must outlive it.
class rewriter {
 public:
  rewriter(std::string_view src, const options& opts) : s_(src), opts_(opts) {
    toks_ = lexer(src).run();
  }

  std::string run() {
    // Has to come first: flush reads the active flags to decide whether a segment is scanned at
    // all.
    mark_inactive();
    // Segments: a run of code, or one directive's tokens; nothing spans a directive.
    std::vector<std::size_t> seg;
    bool directive = false;
    // Activity changes only at directives, so the first token of a segment speaks for all of it.
    auto flush = [&] {
      if (!seg.empty() && active_[seg.front()]) scan(seg, directive);
    };
    for (std::size_t i = 0; i < toks_.size(); ++i) {
      const kind k = toks_[i].k;
      if (k == kind::dir_begin || k == kind::dir_end) {
        flush();
        seg.clear();
        directive = k == kind::dir_begin;
        continue;
      }
      if (k != kind::space && k != kind::comment) seg.push_back(i);
    }
    flush();
    std::string out;
    if (opts_.include_runtime) out += "#include <cuda_runtime.h>\n";
    out += "#line 1 \"" + escaped(opts_.file_name) + "\"\n";
    out += render();
    return out;
  }

 private:
  std::string_view text(std::size_t t) const {
    return s_.substr(toks_[t].b, toks_[t].e - toks_[t].b);
  }

  // Makes text fit for a string literal: C:\a.cu becomes C:\\a.cu. It serves the file name in
  // #line and the kernel's text in a launch, where template arguments may hold quotes.
  static std::string escaped(std::string_view s) {
    std::string r;
    for (char c : s) {
      if (c == '"' || c == '\\') r += '\\';
      r += c;
    }
    return r;
  }

  // Code inside `#if 0` (up to its #else, #elif or #endif) is never rewritten; other conditions
  // are not evaluated, so both branches are.
  void mark_inactive() {
    // Gives each token a flag saying whether it may be rewritten, using a stack with one frame for
    // each open conditional.
    active_.assign(toks_.size(), true);
    struct frame {
      bool skipping;  // this branch is #if 0
      bool outer;     // an enclosing branch is skipped
    };
    std::vector<frame> stack;
    bool skipped = false;
    for (std::size_t i = 0; i < toks_.size(); ++i) {
      if (toks_[i].k == kind::dir_begin) {
        std::vector<std::size_t> words;
        for (std::size_t j = i + 1; j < toks_.size() && toks_[j].k != kind::dir_end; ++j)
          if (toks_[j].k != kind::space && toks_[j].k != kind::comment) words.push_back(j);
        const std::string_view name = words.empty() ? "" : text(words[0]);
        // Only a lone 0 counts. #if 0 && X has more than two words, so its body is treated as
        // live.
        const bool zero = words.size() == 2 && text(words[1]) == "0";
        if (name == "if" || name == "ifdef" || name == "ifndef") {
          // The frame saves the state around the conditional as outer, so an #else nested in a
          // skipped block cannot switch rewriting back on.
          stack.push_back({name == "if" && zero, skipped});
        } else if ((name == "elif" || name == "else") && !stack.empty()) {
          // For #if 0, #else, #endif, skipping is true up to the #else and false after it; an
          // #elif 0 turns it on for its own branch.
          stack.back().skipping = name == "elif" && zero;
        } else if (name == "endif" && !stack.empty()) {
          stack.pop_back();
        }
        // A directive inside a skipped block (an #include, a #define) is skipped with it.
        const bool was_skipped = skipped;
        skipped = !stack.empty() && (stack.back().skipping || stack.back().outer);
        // Moves the outer index on to the dir_end as it marks, so the directive's own words are
        // not visited again with the new state. They take the state from before the directive,
        // which keeps the #if 0 line itself active.
        for (; i < toks_.size() && toks_[i].k != kind::dir_end; ++i)
          active_[i] = !was_skipped;
        continue;
      }
      active_[i] = !skipped;
    }
  }

  void scan(const std::vector<std::size_t>& seg, bool directive) {
    // Read later by replace(), which must continue the lines of a directive with backslashes, and
    // by the launch rewrite when it picks a capture.
    directive_ = directive;
    if (directive) {
      const std::string_view name = seg.size() > 0 ? text(seg[0]) : "";
      if (name == "include" || name == "include_next") {
        handle_include(seg);
        return;
      }
      if (name == "pragma") {
        drop_nvcc_pragma(seg);
        translate_unroll(seg);
      }
      if (name != "define") return;
    }
    for (std::size_t i = 0; i < seg.size(); ++i) {
      const std::string_view t = text(seg[i]);
      // Braces in a macro body are not counted, because they do not open or close a scope where
      // the macro is defined.
      if (!directive && (t == "{" || t == "}")) {
        track_scope(seg, i);
      } else if (t == "<<<") {
        // The index stays on the <<<, so the configuration and arguments are scanned next and a
        // clock() among them is still rewritten.
        try_launch(seg, i);
      } else if (toks_[seg[i]].k != kind::ident) {
        continue;
      } else if (t == "extern" || t == "__shared__") {
        // On success the index jumps to the declaration's semicolon; otherwise it comes back
        // unchanged and the scan goes on with the next token.
        i = try_extern_shared(seg, i);
      } else if (t == "asm" || t == "__asm" || t == "__asm__") {
        try_asm(seg, i);
      } else if (t == "clock") {
        try_clock(seg, i);
      } else if (t == "_Pragma") {
        translate_unroll_operator(seg, i);
      } else if (const char* what = refused_construct(t)) {
        // A member that shares one of these names, as in scene.tex2D, belongs to the program and
        // passes.
        if (i == 0 || (text(seg[i - 1]) != "." && text(seg[i - 1]) != "->"))
          refuse(seg, i, directive, what);
      }
    }
  }

  // Texture, surface and CUDA-array names come with <cuda_runtime.h> under nvcc, so a program
  // uses them without naming their headers; the first use stops the build with one line.
  static const char* refused_construct(std::string_view t) {
    // Names are compared whole, so my_tex2D is not refused. The string returned becomes the start
    // of the message; nullptr lets the token through.
    static constexpr std::string_view textures[] = {"cudaTextureObject_t",
                                                    "cudaCreateTextureObject",
                                                    "cudaDestroyTextureObject",
                                                    "cudaTextureDesc",
                                                    "cudaResourceDesc",
                                                    "cudaResourceViewDesc",
                                                    "cudaGetTextureObjectResourceDesc",
                                                    "cudaGetTextureObjectTextureDesc",
                                                    "cudaGetTextureObjectResourceViewDesc",
                                                    "tex1D",
                                                    "tex1Dfetch",
                                                    "tex2D",
                                                    "tex3D",
                                                    "tex1DLayered",
                                                    "tex2DLayered",
                                                    "texCubemap",
                                                    "texCubemapLayered",
                                                    "tex1DLod",
                                                    "tex2DLod",
                                                    "tex3DLod",
                                                    "tex1DGrad",
                                                    "tex2DGrad",
                                                    "tex3DGrad",
                                                    "tex2Dgather",
                                                    "tex1DLayeredLod",
                                                    "tex2DLayeredLod",
                                                    "tex1DLayeredGrad",
                                                    "tex2DLayeredGrad",
                                                    "texCubemapLod",
                                                    "texCubemapLayeredLod"};
    static constexpr std::string_view surfaces[] = {"cudaSurfaceObject_t",
                                                    "cudaCreateSurfaceObject",
                                                    "cudaDestroySurfaceObject",
                                                    "cudaGetSurfaceObjectResourceDesc",
                                                    "surf1Dread",
                                                    "surf1Dwrite",
                                                    "surf2Dread",
                                                    "surf2Dwrite",
                                                    "surf3Dread",
                                                    "surf3Dwrite",
                                                    "surf1DLayeredread",
                                                    "surf1DLayeredwrite",
                                                    "surf2DLayeredread",
                                                    "surf2DLayeredwrite",
                                                    "surfCubemapread",
                                                    "surfCubemapwrite",
                                                    "surfCubemapLayeredread",
                                                    "surfCubemapLayeredwrite"};
    static constexpr std::string_view arrays[] = {"cudaMallocArray",
                                                  "cudaMalloc3DArray",
                                                  "cudaMallocMipmappedArray",
                                                  "cudaFreeArray",
                                                  "cudaFreeMipmappedArray",
                                                  "cudaMemcpy2DToArray",
                                                  "cudaMemcpy2DToArrayAsync",
                                                  "cudaMemcpy2DFromArray",
                                                  "cudaMemcpy2DFromArrayAsync",
                                                  "cudaMemcpyToArray",
                                                  "cudaMemcpyToArrayAsync",
                                                  "cudaMemcpyFromArray",
                                                  "cudaMemcpyFromArrayAsync",
                                                  "cudaMemcpyArrayToArray",
                                                  "cudaMemcpy2DArrayToArray",
                                                  "cudaArrayGetInfo",
                                                  "cudaArrayGetPlane",
                                                  "cudaArrayGetMemoryRequirements",
                                                  "cudaGetMipmappedArrayLevel",
                                                  "cudaMipmappedArray_t",
                                                  "cudaChannelFormatDesc",
                                                  "cudaCreateChannelDesc"};
    for (std::string_view n : textures)
      if (t == n) return "textures";
    for (std::string_view n : surfaces)
      if (t == n) return "surfaces";
    for (std::string_view n : arrays)
      if (t == n) return "CUDA arrays";
    return nullptr;
  }

  // A missing include is the one fatal error: put one on its own line before the line that
  // uses the name, where no macro's arguments and no comment can be open, then give the line
  // back its number. In a branch the preprocessor skips, the include is skipped with it.
  void refuse(const std::vector<std::size_t>& seg, std::size_t i, bool directive,
              const char* what) {
    // For a macro the position starts from the directive's name, so the include lands above the
    // definition and not inside a continued line.
    std::size_t at = toks_[seg[directive ? 0 : i]].b;
    if (!directive) {
      // Finds the outermost parenthesis or bracket still open at the name. In f( g( tex2D spread
      // over three lines, depth is 2 and outer is the one after f, so the include goes above the
      // line with f.
      std::size_t depth = 0, outer = i;
      for (std::size_t j = 0; j < i; ++j) {
        const std::string_view t = text(seg[j]);
        if (t == "(" || t == "[") {
          if (depth++ == 0) outer = j;
        } else if ((t == ")" || t == "]") && depth > 0) {
          --depth;
        }
      }
      if (depth > 0) at = toks_[seg[outer]].b;
    }
    // Backs up to a line start, and if a comment or string spans that point, to the start of that
    // token, then tries again. The position only moves towards the beginning, and at offset 0 no
    // token can span it, so the loop ends.
    for (;;) {
      // Searching from at - 1 leaves out a newline at the position itself, and the test for 0
      // keeps the subtraction from wrapping.
      const std::size_t newline = at == 0 ? std::string_view::npos : s_.rfind('\n', at - 1);
      at = newline == std::string_view::npos ? 0 : newline + 1;
      const auto open = std::find_if(toks_.begin(), toks_.end(), [&](const token& k) {
        return (k.k == kind::comment || k.k == kind::string) && k.b < at && k.e > at;
      });
      if (open == toks_.end()) break;
      at = open->b;
    }
    // Keyed by the insertion point, so several refused names on one line, or within one multi-line
    // call, give a single include.
    if (!refused_lines_.insert(at).second) return;
    edits_.push_back({at, at,
                      "#include \"" + std::string(what) + " (" + std::string(text(seg[i])) +
                          ") are not supported on the host backend\"\n#line " +
                          std::to_string(line_of(at)) + "\n"});
  }

  void handle_include(const std::vector<std::size_t>& seg) {
    // Only a literal header name can be offered to the callback; #include HEADER has no string
    // token here and is left alone, as are all includes when no callback is set.
    if (seg.size() < 2 || toks_[seg[1]].k != kind::string || !opts_.on_include) return;
    const std::string_view spelled = text(seg[1]);
    if (spelled.size() < 2) return;
    // For <a.h> this passes a.h without its brackets, false for the quoted form, and the source
    // line.
    include_directive d{std::string(spelled.substr(1, spelled.size() - 2)), spelled[0] == '"',
                        line_of(toks_[seg[1]].b)};
    // No value leaves the include as written. A returned string replaces the whole token,
    // delimiters included, so the callback has to supply its own quotes or brackets.
    if (std::optional<std::string> r = opts_.on_include(d))
      edits_.push_back({toks_[seg[1]].b, toks_[seg[1]].e, *r});
  }

  // nvcc's diagnostic pragmas name nvcc's own diagnostics (programs need one to declare some
  // libcu++ types __shared__); a C++ compiler would warn of an unknown pragma. What is left is
  // the null directive.
  void drop_nvcc_pragma(const std::vector<std::size_t>& seg) {
    if (seg.size() < 2) return;
    static constexpr std::string_view names[] = {
        "nv_diag_suppress", "nv_diag_warning", "nv_diag_error", "nv_diag_default", "nv_diag_once",
        "diag_suppress",    "diag_warning",    "diag_error",    "diag_default",    "diag_once"};
    const std::string_view w = text(seg[1]);
    for (std::string_view n : names)
      if (w == n) {
        replace(toks_[seg[0]].b, toks_[seg.back()].e, "");
        return;
      }
  }

  // GCC warns of nvcc's unroll pragma (an error under -Werror) and knows its own with a literal
  // count, as clang does; without a count, or with an expression, the hint goes. Either way the
  // loop means the same.
  void translate_unroll(const std::vector<std::size_t>& seg) {
    if (seg.size() < 2 || text(seg[1]) != "unroll") return;
    const bool literal =
        seg.size() == 3 && toks_[seg[2]].k == kind::number && literal_unroll_count(text(seg[2]));
    replace(toks_[seg[0]].b, toks_[seg.back()].e,
            literal ? "pragma GCC unroll " + std::string(text(seg[2])) : "");
  }

  // The same pragma as an operator, as macros that unroll write it: _Pragma("unroll 4").
  void translate_unroll_operator(const std::vector<std::size_t>& seg, std::size_t i) {
    // The pattern is the name, an opening parenthesis, one string and a closing parenthesis; the
    // index test comes first so the later lookups stay inside the segment.
    if (i + 3 >= seg.size() || text(seg[i + 1]) != "(" || toks_[seg[i + 2]].k != kind::string ||
        text(seg[i + 3]) != ")")
      return;
    const std::string_view quoted = text(seg[i + 2]);
    // Only a plain literal is taken apart. One with a prefix, such as L or R, does not begin with
    // a quote and is left alone.
    if (quoted.size() < 2 || quoted.front() != '"') return;
    std::string_view body = quoted.substr(1, quoted.size() - 2);
    while (!body.empty() && body.front() == ' ')
      body.remove_prefix(1);
    while (!body.empty() && body.back() == ' ')
      body.remove_suffix(1);
    if (body.substr(0, 6) != "unroll" || (body.size() > 6 && body[6] != ' ' && body[6] != '('))
      return;
    std::string_view count = body.substr(6);
    while (!count.empty() && count.front() == ' ')
      count.remove_prefix(1);
    // "unroll 4" leaves the count 4 and gives _Pragma("GCC unroll 4"). "unroll" leaves an empty
    // count and "unroll (4)" leaves (4); neither is all digits, so the operator is removed.
    replace(
        toks_[seg[i]].b, toks_[seg[i + 3]].e,
        literal_unroll_count(count) ? "_Pragma(\"GCC unroll " + std::string(count) + "\")" : "");
  }

  // The five-digit limit is tested before stoi, so the conversion cannot overflow. 65534 passes,
  // while 65535 and 4u do not.
  static bool literal_unroll_count(std::string_view c) {
    return !c.empty() && c.size() <= 5 &&
           std::all_of(c.begin(), c.end(), [](char d) { return d >= '0' && d <= '9'; }) &&
           std::stoi(std::string(c)) <= 65534;
  }

  int line_of(std::size_t pos) {
    if (newlines_.empty() && !s_.empty())
      for (std::size_t i = 0; i < s_.size(); ++i)
        if (s_[i] == '\n') newlines_.push_back(i);
    return 1 + static_cast<int>(std::lower_bound(newlines_.begin(), newlines_.end(), pos) -
                                newlines_.begin());
  }

  // The replacement keeps the span's line count, so later lines keep their numbers.
  void replace(std::size_t b, std::size_t e, std::string body) {
    // The missing newlines go after the new text: a three-line asm holds two, so a one-line body
    // gets two. In a directive each needs a backslash before it, or the macro would end there. A
    // body with more newlines than its span is not shortened.
    const std::size_t want = count_newlines(s_.substr(b, e - b));
    for (std::size_t n = count_newlines(body); n < want; ++n)
      body += directive_ ? " \\\n" : "\n";
    edits_.push_back({b, e, std::move(body)});
  }

  // The source with the edits applied; they never overlap (an edit inside one already applied,
  // such as a clock() in an asm that is refused whole, is dropped with it).
  std::string render() {
    // With equal starts the shorter range comes first, so an insertion goes in ahead of a
    // replacement that begins at the same offset.
    std::sort(edits_.begin(), edits_.end(),
              [](const edit& x, const edit& y) { return x.b != y.b ? x.b < y.b : x.e < y.e; });
    std::string out;
    std::size_t at = 0;
    for (const edit& d : edits_) {
      // After an edit of [10, 20), one starting at 15 is dropped and one starting at 20 is still
      // applied.
      if (d.b < at) continue;
      out.append(s_.substr(at, d.b - at));
      out += d.text;
      at = d.e;
    }
    out.append(s_.substr(at));
    return out;
  }

  // Tokens of [first, last] on one line, comments dropped.
  std::string joined(const std::vector<std::size_t>& seg, std::size_t first, std::size_t last) {
    // A space is put back only where two words would run together: const, int, * become const
    // int*, and ns::f stays tight. Taking the first character of each token relies on segment
    // tokens not being empty, which holds because directive markers are not put in segments.
    std::string r;
    for (std::size_t i = first; i <= last; ++i) {
      const std::string_view t = text(seg[i]);
      if (!r.empty() && ident_char(r.back()) && ident_char(t.front())) r += ' ';
      r += t;
    }
    return r;
  }

  // Angle brackets are left out because < and > may be comparisons; template lists have a matcher
  // of their own.
  static bool is_closer(std::string_view t) { return t == ")" || t == "]" || t == "}"; }
  static bool is_opener(std::string_view t) { return t == "(" || t == "[" || t == "{"; }

  // Index of the opener matching the closer at seg[i], or -1.
  long match_back(const std::vector<std::size_t>& seg, long i) {
    // Counts brackets of all three shapes together and does not check that an opener has the shape
    // of its closer.
    int depth = 0;
    for (long j = i; j >= 0; --j) {
      const std::string_view t = text(seg[j]);
      if (is_closer(t)) ++depth;
      if (is_opener(t) && --depth == 0) return j;
    }
    return -1;
  }

  // Start of the template argument list whose closer is at seg[i] ('>', '>>' or '>>>').
  long match_angle_back(const std::vector<std::size_t>& seg, long i) {
    // In a<b<c>> the last token is >>, which adds 2; the < before c brings the depth to 1 and the
    // < before b to 0, so the index of that outer < is returned. Bracketed groups are jumped over,
    // so the comparison in f<(x>y)> does not count. An unmatched opener or a semicolon means this
    // was no template list.
    int depth = 0;
    for (long j = i; j >= 0; --j) {
      const std::string_view t = text(seg[j]);
      if (is_closer(t)) {
        j = match_back(seg, j);
        if (j < 0) return -1;
        continue;
      }
      if (is_opener(t) || t == ";") return -1;
      if (t == ">") depth += 1;
      if (t == ">>") depth += 2;
      if (t == ">>>") depth += 3;
      if (t == "<" && --depth == 0) return j;
    }
    return -1;
  }

  // The first token of the postfix expression that ends at seg[i] (the launched kernel: a
  // name, a qualified or template name, a member, a subscript or a parenthesised expression).
  long kernel_start(const std::vector<std::size_t>& seg, long i) {
    // Walks back one component at a time, with p at the end of the current one. For obj.k<int>, p
    // goes from > to k, then over the dot to obj, whose index is returned if no other accessor
    // comes before it. Any shape it does not know gives -1, and the launch is then left as
    // written.
    long p = i;
    for (;;) {
      const std::string_view t = text(seg[p]);
      if (t == ">" || t == ">>" || t == ">>>") {
        // A failed match gives -2 here, so the same test catches both that and a list at the very
        // start of the segment. A template list must follow a name.
        p = match_angle_back(seg, p) - 1;
        if (p < 0 || toks_[seg[p]].k != kind::ident) return -1;
        continue;
      }
      long start;
      if (toks_[seg[p]].k == kind::ident && !is_keyword_before_expression(t)) {
        start = p;
      } else if (t == ")" || t == "]") {
        start = match_back(seg, p);
        if (start < 0) return -1;
        if (start > 0) {
          const std::size_t q = seg[start - 1];
          const std::string_view before = text(q);
          // Tells a call or subscript from a grouping: in get(x) the parenthesis follows a name,
          // so the walk goes on to get, while in return (k) it follows a keyword and the
          // parenthesis itself is the start.
          const bool chained =
              (toks_[q].k == kind::ident && !is_keyword_before_expression(before)) ||
              before == ")" || before == "]" || before == ">";
          if (chained || t == "]") {
            p = start - 1;
            continue;
          }
        }
        return start;
      } else {
        return -1;
      }
      if (start == 0) return start;
      std::string_view before = text(seg[start - 1]);
      // In obj.template k<int> the word template stands between the accessor and the name, so it
      // is stepped over to let the dot be seen.
      if (before == "template" && start >= 2) {
        --start;
        before = text(seg[start - 1]);
      }
      if (before == "::" || before == "." || before == "->") {
        if (start - 2 < 0) return start - 1;
        const std::string_view object = text(seg[start - 2]);
        const bool joins = toks_[seg[start - 2]].k == kind::ident || object == ">" ||
                           object == ">>" || object == ")" || object == "]";
        // With nothing to join on the left, :: is the global qualifier and belongs to the kernel,
        // as in return ::k; a dot or arrow without an object makes the expression unusable.
        if (!joins || is_keyword_before_expression(object)) return before == "::" ? start - 1 : -1;
        p = start - 2;
        continue;
      }
      return start;
    }
  }

  void try_launch(const std::vector<std::size_t>& seg, std::size_t i) {
    // The <<< after operator is a shift operator's name followed by its template list, not a
    // launch.
    if (i == 0 || text(seg[i - 1]) == "operator") return;
    const long start = kernel_start(seg, static_cast<long>(i) - 1);
    if (start < 0) return;
    std::size_t close = 0;
    int depth = 0;
    // Looks for the >>> at bracket depth 0, so one inside parentheses in the configuration is
    // passed over. A semicolon or an unmatched closer ends the attempt with no edits made. Zero
    // can stand for not found because the match lies after i.
    for (std::size_t j = i + 1; j < seg.size() && close == 0; ++j) {
      const std::string_view t = text(seg[j]);
      if (is_opener(t)) ++depth;
      if (is_closer(t) && --depth < 0) return;
      if (t == ";" && depth == 0) return;
      if (t == ">>>" && depth == 0) close = j;
    }
    if (close == 0 || close + 1 >= seg.size() || text(seg[close + 1]) != "(") return;
    const long args_end = match_forward(seg, close + 1);
    if (args_end < 0) return;
    // Flattened to one line because it is inserted several times, once as a string literal, and
    // newlines in the copies would shift the lines after the launch.
    const std::string kernel = joined(seg, static_cast<std::size_t>(start), i - 1);
    // Outside a function a lambda may not capture (a launch in a static initialiser); a macro
    // body is taken to be used in one.
    const std::string capture = !directive_ && at_namespace_scope() ? "[]" : "[=]";
    // The configuration and the arguments stay where they were; one callable per site calls
    // the kernel by name, so overloads, default arguments and deduced template arguments
    // resolve as in the launch, and the probe names the kernel's type where it can be known.
    replace(toks_[seg[start]].b, toks_[seg[i]].e, "(__ravuzav_launch(");
    replace(toks_[seg[close]].b, toks_[seg[close]].e, ")");
    const std::size_t after = toks_[seg[static_cast<std::size_t>(args_end)]].e;
    // For k<<<n>>>(a) the three edits give (__ravuzav_launch(n)(a) |
    // ::ravuzav::hostrt::site_of("k", call, probe)), where call and probe stand for the two
    // lambdas. The last two parentheses close site_of and the one opened by the first edit. This
    // is a pure insertion, so there are no newlines to keep.
    edits_.push_back({after, after,
                      " | ::ravuzav::hostrt::site_of(\"" + escaped(kernel) + "\", " + capture +
                          "(auto&&... __ravuzav_a) { " + kernel +
                          "(static_cast<decltype(__ravuzav_a)&&>(__ravuzav_a)...); }, " + capture +
                          "(auto __ravuzav_p) -> decltype(__ravuzav_p(" + kernel +
                          ")) { return __ravuzav_p(" + kernel + "); }))"});
  }

  // On success *end is the index of the attribute's last token; on failure it is not written, so
  // callers may read it only after true.
  bool attribute_at(const std::vector<std::size_t>& seg, std::size_t i, std::size_t* end) {
    const std::string_view t = text(seg[i]);
    if ((t == "__align__" || t == "alignas" || t == "__attribute__" || t == "__declspec") &&
        i + 1 < seg.size() && text(seg[i + 1]) == "(") {
      const long close = match_forward(seg, i + 1);
      if (close < 0) return false;
      *end = static_cast<std::size_t>(close);
      return true;
    }
    // Matching from the outer bracket takes in both closing ones, so the whole of [[...]] is a
    // single attribute.
    if (t == "[" && i + 1 < seg.size() && text(seg[i + 1]) == "[") {
      const long close = match_forward(seg, i);
      if (close < 0) return false;
      *end = static_cast<std::size_t>(close);
      return true;
    }
    return false;
  }

  // Index of the closer for the opener at seg[i], or -1 when the segment ends first, which also
  // happens when a directive cuts through the brackets.
  long match_forward(const std::vector<std::size_t>& seg, std::size_t i) {
    int depth = 0;
    for (std::size_t j = i; j < seg.size(); ++j) {
      const std::string_view t = text(seg[j]);
      if (is_opener(t)) ++depth;
      if (is_closer(t) && --depth == 0) return static_cast<long>(j);
    }
    return -1;
  }

  // Whether each open brace is a namespace's (or an extern "C" block's): a declaration inside
  // only those is at namespace scope.
  void track_scope(const std::vector<std::size_t>& seg, std::size_t i) {
    if (text(seg[i]) == "}") {
      // A closing brace with nothing open is ignored, so unbalanced input cannot pop an empty
      // stack.
      if (!namespace_braces_.empty()) namespace_braces_.pop_back();
      return;
    }
    // The head is what lies between the previous semicolon or brace and this one. For inline
    // namespace a { it starts at inline, which is stepped over, and true is pushed; struct s {
    // pushes false.
    std::size_t head = i;
    while (head > 0 && text(seg[head - 1]) != ";" && text(seg[head - 1]) != "{" &&
           text(seg[head - 1]) != "}")
      --head;
    std::size_t first = head;
    if (first < i && text(seg[first]) == "inline") ++first;
    const bool opens_namespace =
        first < i && (text(seg[first]) == "namespace" ||
                      (text(seg[first]) == "extern" && toks_[seg[first + 1]].k == kind::string));
    namespace_braces_.push_back(opens_namespace);
  }
  // With no brace open the test is true of the empty stack, which is the right answer at file
  // level.
  bool at_namespace_scope() const {
    return std::all_of(namespace_braces_.begin(), namespace_braces_.end(),
                       [](bool b) { return b; });
  }

  // `extern __shared__ [attributes] T name[]` becomes an object that reads the block's dynamic
  // shared memory; the attributes stay on the declaration. Returns where scanning resumes.
  std::size_t try_extern_shared(const std::vector<std::size_t>& seg, std::size_t i) {
    // The two words may come in either order and the first one handles the pair. When the scan
    // reaches the second after a failed try, this keeps it from trying again with half of the
    // declaration.
    if (i > 0 && (text(seg[i - 1]) == "extern" || text(seg[i - 1]) == "__shared__")) return i;
    std::size_t semi = i;
    // Reaching a brace before the semicolon means this is not a plain declaration, so it is left
    // alone.
    while (semi < seg.size() && text(seg[semi]) != ";" && text(seg[semi]) != "{" &&
           text(seg[semi]) != "}")
      ++semi;
    if (semi == seg.size() || text(seg[semi]) != ";") return i;
    std::size_t name = 0;
    // Looks for empty brackets right after a name. __shared__ int a[4]; has none, so a sized array
    // keeps its declaration.
    for (std::size_t j = i + 1; j + 1 < semi && name == 0; ++j)
      if (text(seg[j]) == "[" && text(seg[j + 1]) == "]" && toks_[seg[j - 1]].k == kind::ident)
        name = j - 1;
    if (name == 0) return i;
    bool saw_extern = false, saw_shared = false;
    std::string attrs, type;
    auto add = [&](std::string_view t) {
      if (!type.empty() && ident_char(type.back()) && ident_char(t.front())) type += ' ';
      type += t;
    };
    for (std::size_t j = i; j < semi; ++j) {
      const std::string_view t = text(seg[j]);
      std::size_t end;
      // Leaves out the name and its empty brackets, so what is left is the element type: extern
      // __shared__ float a[][4]; gives float[4].
      if (j == name || j == name + 1 || j == name + 2) continue;
      if (t == "extern") {
        saw_extern = true;
      } else if (t == "__shared__") {
        saw_shared = true;
      } else if (attribute_at(seg, j, &end)) {
        attrs += joined(seg, j, end) + " ";
        j = end;
      } else {
        add(t);  // the element type, then any further extents
      }
    }
    // Both words are needed, so an ordinary extern int a[]; is not touched.
    if (!saw_extern || !saw_shared || type.empty()) return i;
    // In a function, a reference to the block's memory as an array: every use of the array,
    // casts included, reads as it would. At namespace scope it must be read at each use, so
    // there it is an object that converts to the pointer.
    const std::string n(text(seg[name]));
    // In a function, extern __shared__ int b[]; becomes [[maybe_unused]]
    // ::ravuzav::hostrt::unbounded_array<int>& b = ::ravuzav::hostrt::dynamic_shared<int>(). The
    // attribute prevents an unused-variable warning for a declaration that is never read.
    std::string body = at_namespace_scope()
                           ? "[[maybe_unused]] " + attrs +
                                 "static constexpr ::ravuzav::hostrt::dynamic_shared_array<" +
                                 type + "> " + n + "{}"
                           : "[[maybe_unused]] " + attrs + "::ravuzav::hostrt::unbounded_array<" +
                                 type + ">& " + n + " = ::ravuzav::hostrt::dynamic_shared<" + type +
                                 ">()";
    // The span ends before the semicolon, which stays to close the new declaration.
    replace(toks_[seg[i]].b, toks_[seg[semi]].b, std::move(body));
    return semi;
  }

  // PTX names its instructions with dotted suffixes (mov.u32, bar.sync, ld.global.f32); host
  // assembly, and the empty compiler barrier, do not.
  static bool looks_like_ptx(std::string_view text) {
    std::string t(text);
    // The text is the source spelling, so a line break in the template is a backslash and an n.
    // Turned into a blank it becomes a word boundary; otherwise the bar.sync in \nbar.sync would
    // be hidden behind the n.
    for (std::size_t p;
         (p = t.find("\\n")) != std::string::npos || (p = t.find("\\t")) != std::string::npos;)
      t.replace(p, 2, " ");
    for (std::size_t p = 0; p < t.size(); ++p) {
      // A word counts only where an instruction can start. In %tid.x the t follows a percent sign,
      // so a register's dotted name is not taken for an instruction.
      const bool boundary = p == 0 || t[p - 1] == ' ' || t[p - 1] == ';' || t[p - 1] == '{' ||
                            t[p - 1] == '"' || t[p - 1] == '@' || t[p - 1] == '}';
      if (!boundary || !std::islower(static_cast<unsigned char>(t[p]))) continue;
      std::size_t q = p;
      while (q < t.size() && (std::isalnum(static_cast<unsigned char>(t[q])) || t[q] == '_'))
        ++q;
      // mov.u32 stops at the dot with a u after it and matches; mfence; has no dot and does not.
      if (q + 1 < t.size() && t[q] == '.' && std::isalnum(static_cast<unsigned char>(t[q + 1])))
        return true;
      // These instructions carry no suffix, so they are matched by name.
      if (t.substr(p, q - p) == "trap" || t.substr(p, q - p) == "exit" ||
          t.substr(p, q - p) == "brkpt")
        return true;
      p = q;
    }
    return false;
  }

  void try_asm(const std::vector<std::size_t>& seg, std::size_t i) {
    std::size_t j = i + 1;
    while (j < seg.size() &&
           (text(seg[j]) == "volatile" || text(seg[j]) == "__volatile__" ||
            text(seg[j]) == "__volatile" || text(seg[j]) == "inline" || text(seg[j]) == "goto"))
      ++j;
    if (j >= seg.size() || text(seg[j]) != "(") return;
    const long close = match_forward(seg, j);
    if (close < 0) return;
    std::string templ;
    // Joins the template's literals and stops at the first colon, so constraint strings such as
    // "=r" are not examined. The lexer makes one token of two adjacent colons, hence the second
    // test. The quotes are kept and act as word boundaries.
    for (std::size_t k = j + 1; k < static_cast<std::size_t>(close); ++k) {
      if (text(seg[k]) == ":" || text(seg[k]) == "::") break;
      if (toks_[seg[k]].k == kind::string) templ += text(seg[k]);
    }
    if (!looks_like_ptx(templ)) return;
    // Runs through the closing parenthesis only, so the statement's semicolon remains.
    replace(toks_[seg[i]].b, toks_[seg[static_cast<std::size_t>(close)]].e, unsupported_ptx);
  }

  // A call of the C library's clock() in a .cu file means the device clock in device code; the
  // runtime's __ravuzav_clock() answers per emulated thread, and as clock() elsewhere.
  void try_clock(const std::vector<std::size_t>& seg, std::size_t i) {
    // Without a parenthesis after it the name is not being called, as with a variable named clock.
    if (i + 1 >= seg.size() || text(seg[i + 1]) != "(") return;
    if (i > 0) {
      const std::string_view before = text(seg[i - 1]);
      // A qualified, member or address-of use keeps its name: std::clock() and timer.clock() are
      // left as they are.
      if (before == "::" || before == "." || before == "->" || before == "~" || before == "&" ||
          before == "operator")
        return;
      // A type before the name makes it a declaration.
      if (toks_[seg[i - 1]].k == kind::ident && !is_keyword_before_expression(before)) return;
    }
    replace(toks_[seg[i]].b, toks_[seg[i]].e, "__ravuzav_clock");
  }

  // Not a copy; token and edit offsets are all positions in this text.
  std::string_view s_;
  const options& opts_;
  std::vector<token> toks_;
  // One flag for each entry of toks_, at the same index.
  std::vector<bool> active_;
  // In the order they were found, with offsets into the unedited source, until render() sorts
  // them.
  std::vector<edit> edits_;
  // One entry for each open brace, innermost last. It lives across segments, so a brace opened
  // before a directive still counts after it.
  std::vector<bool> namespace_braces_;
  std::vector<std::size_t> newlines_;
  std::set<std::size_t> refused_lines_;
  bool directive_ = false;
};

}  // namespace

// The rewriter exists only for this expression and the result owns its text, so source and opts
// need to last no longer than the call. An empty source still yields the #line header.
std::string rewrite_source(std::string_view source, const options& opts) {
  return rewriter(source, opts).run();
}

}  // namespace rewrite
}  // namespace ravuzav
