#pragma once

// libzebtext: numbered message texts and the message box.
//
// Texts are UTF-8. Each message has a built-in English text; a catalog can replace any of
// them (see _loadTextCatalog). Formats in the texts take only "%s" and "%%". Every function
// may be called from any thread.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEBTEXT_API __attribute__((visibility("default")))

// Returns the text of message `number` as a NUL-terminated UTF-8 string that the caller
// owns and must release with _freeTextMsg. An unknown number gives an empty string, never
// NULL (NULL only when memory is exhausted).
ZEBTEXT_API char* _getTextMsg(int32_t number);

// Releases a text returned by _getTextMsg. NULL is allowed.
ZEBTEXT_API void _freeTextMsg(char* text);

// Shows a message box. There is no desktop: the box goes to the current sink, by default a
// "caption: text" line on standard error. `style` follows the Windows MB_* values (16 is the
// stop icon); `flag` is passed to the sink. Returns 1 (the "OK" button).
ZEBTEXT_API int32_t _KMessageBoxW(const char16_t* text, const char16_t* caption, uint32_t style,
                                  int32_t flag);

// Receives message boxes in place of standard error. Texts are NUL-terminated UTF-16 and
// valid only during the call.
typedef void (*ZebMessageBoxSink)(const char16_t* text, const char16_t* caption, uint32_t style,
                                  int32_t flag, void* user);

// Replaces the message-box sink; NULL restores the standard-error sink.
ZEBTEXT_API void _setMessageBoxSink(ZebMessageBoxSink sink, void* user);

// Replaces (or, with NULL, restores to built-in) the text of one message.
ZEBTEXT_API void _setTextMsg(int32_t number, const char* text);

// Loads a catalog file: one message a line, "NUMBER=TEXT", where TEXT may use "\n", "\t"
// and "\\" escapes; blank lines and lines starting with "#" are skipped. Entries replace the
// built-in texts; lines that are not of this form are skipped. Returns the number of entries
// taken, or -1 when the file cannot be read.
// The file named by the environment variable ZEBTEXT_CATALOG is loaded automatically the
// first time a text is fetched or replaced, so texts set later by _setTextMsg or
// _loadTextCatalog win over it.
ZEBTEXT_API int32_t _loadTextCatalog(const char* path);

// Forgets every replacement made by _setTextMsg or a catalog. The ZEBTEXT_CATALOG file, if
// set, is loaded again at the next fetch, as at process start.
ZEBTEXT_API void _resetTextCatalog(void);

#ifdef __cplusplus
}
#endif
