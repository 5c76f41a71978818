/* Pass-through message catalogue; see libintl.h. */
#include "libintl.h"

#include <string.h>

char *gettext(const char *msgid) { return (char *)msgid; }

char *dgettext(const char *domainname, const char *msgid) {
  (void)domainname;
  return (char *)msgid;
}

char *dcgettext(const char *domainname, const char *msgid, int category) {
  (void)domainname;
  (void)category;
  return (char *)msgid;
}

char *ngettext(const char *msgid, const char *msgid_plural, unsigned long n) {
  return (char *)(n == 1 ? msgid : msgid_plural);
}

char *dngettext(const char *domainname, const char *msgid, const char *msgid_plural,
                unsigned long n) {
  (void)domainname;
  return ngettext(msgid, msgid_plural, n);
}

char *dcngettext(const char *domainname, const char *msgid, const char *msgid_plural,
                 unsigned long n, int category) {
  (void)domainname;
  (void)category;
  return ngettext(msgid, msgid_plural, n);
}

/* The setters keep their own copy, so the caller may free its string. A value
 * too long for the buffer is refused (NULL), never silently cut. */
struct kt_intl_value {
  char text[260];
  int set;
};

static char *remember(struct kt_intl_value *v, const char *value) {
  if (value == NULL) return v->set ? v->text : NULL;
  size_t len = strlen(value);
  if (len >= sizeof v->text) return NULL;
  memcpy(v->text, value, len + 1);
  v->set = 1;
  return v->text;
}

static struct kt_intl_value current_domain = {"messages", 1};
static struct kt_intl_value bound_dir;
static struct kt_intl_value bound_codeset;

char *textdomain(const char *domainname) {
  if (domainname != NULL && domainname[0] == '\0') domainname = "messages";
  return remember(&current_domain, domainname);
}

char *bindtextdomain(const char *domainname, const char *dirname) {
  if (domainname == NULL || domainname[0] == '\0') return NULL;
  return remember(&bound_dir, dirname);
}

char *bind_textdomain_codeset(const char *domainname, const char *codeset) {
  if (domainname == NULL || domainname[0] == '\0') return NULL;
  return remember(&bound_codeset, codeset);
}
