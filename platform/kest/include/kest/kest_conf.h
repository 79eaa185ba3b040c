/* The process configuration: one XML document, queried by XPath.
 *
 * kest_conf_load replaces the whole configuration. Loading and queries are
 * thread-safe: queries take a shared lock, loading an exclusive one, so a
 * query sees either the old or the new document, never a mix.
 *
 * Log streams are configured from the document on every load: each element
 *   <logs><log name="debug/oil" output="stderr" disabled="false"/></logs>
 * (a <log> inside a <logs> element anywhere in the document) defines the stream `name` through
 * kest_log_stream_configure. `output` is "stderr", "stdout" or a file path
 * opened for append (absent keeps the stream's current output, or gives
 * "stderr" to a stream that has none); `disabled`
 * is "true"/"false" (also "on"/"off", "yes"/"no", "1"/"0"; absent means
 * enabled). A <log> element without a name is ignored; one whose output
 * file cannot be opened makes the load return -1 with a message naming it,
 * although the document is installed and the other streams are set. */
#ifndef KEST_CONF_H
#define KEST_CONF_H

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

typedef void *kest_conf_section_t;
#define KEST_CONF_ROOT ((kest_conf_section_t)0)

/* Loads the file at path. 0 on success; -1 when the file is missing,
 * unreadable or not well-formed XML, with a heap message in *err (caller
 * frees; err may be NULL). A document that cannot be read or parsed leaves
 * the previous configuration in place. */
int kest_conf_load(const char *path, char **err);
/* Loads a document from memory; kest_conf_config_filename is unchanged. */
int kest_conf_load_string(const char *xml, size_t len, char **err);
/* The path of the loaded file; NULL until a file was loaded. The pointer
 * stays valid until the next load of a file. */
const char *kest_conf_config_filename(void);

/* Sections: nodes found by XPath, to run relative queries from. A section
 * belongs to the document loaded when it was taken and must not be used after
 * the next load. The first match (NULL if none); it needs no freeing. */
kest_conf_section_t kest_conf_get_section(kest_conf_section_t section, const char *xpath);
/* All matches, in document order; *cnt gets the count. NULL and *cnt = 0
 * when nothing matches. Free the array with kest_conf_release_sections. */
kest_conf_section_t *kest_conf_get_sections(kest_conf_section_t section, const char *xpath, int *cnt);
void kest_conf_release_sections(kest_conf_section_t *sections, int cnt);

/* Evaluates xpath (relative to section, or to the document for
 * KEST_CONF_ROOT) and takes the first match in document order: an
 * attribute's value or an element's text content. Union expressions
 * ("a|b") work. Nonzero if found, with a heap copy in *value that the caller
 * frees; 0 (and *value untouched) if not found, if no document is loaded or
 * if the expression is invalid. */
int kest_conf_get_string(kest_conf_section_t section, const char *xpath, char **value);
/* The value read as a whole decimal integer (surrounding spaces allowed);
 * 0 if missing or not a number in range. */
int kest_conf_get_int(kest_conf_section_t section, const char *xpath, int *value);
int kest_conf_get_int64(kest_conf_section_t section, const char *xpath, int64_t *value);
/* "true"/"on"/"yes"/"1" and "false"/"off"/"no"/"0" (any case); 0 if missing
 * or anything else. */
int kest_conf_get_boolean(kest_conf_section_t section, const char *xpath, kest_boolean *value);

KEST_END_DECLS

#endif
