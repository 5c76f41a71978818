/* Pass-through message catalogue for the Windows build: GLib wants libintl,
 * and this product ships no translations, so every lookup answers with the
 * message it was given (the singular form when n == 1, else the plural).
 * The domain, directory and codeset setters remember the last value set;
 * like setlocale, they are not meant to race with each other. */
#ifndef KT_LIBINTL_H
#define KT_LIBINTL_H

#include <locale.h>

/* The Windows C runtime has no LC_MESSAGES category; gettext's own value. */
#ifndef LC_MESSAGES
#define LC_MESSAGES 1729
#endif

#if defined(__GNUC__)
#define KT_INTL_FORMAT_ARG(n) __attribute__((__format_arg__(n)))
#else
#define KT_INTL_FORMAT_ARG(n)
#endif

#ifdef __cplusplus
extern "C" {
#endif

char *gettext(const char *msgid) KT_INTL_FORMAT_ARG(1);
char *dgettext(const char *domainname, const char *msgid) KT_INTL_FORMAT_ARG(2);
char *dcgettext(const char *domainname, const char *msgid, int category)
    KT_INTL_FORMAT_ARG(2);
char *ngettext(const char *msgid, const char *msgid_plural, unsigned long n)
    KT_INTL_FORMAT_ARG(1) KT_INTL_FORMAT_ARG(2);
char *dngettext(const char *domainname, const char *msgid, const char *msgid_plural,
                unsigned long n) KT_INTL_FORMAT_ARG(2) KT_INTL_FORMAT_ARG(3);
char *dcngettext(const char *domainname, const char *msgid, const char *msgid_plural,
                 unsigned long n, int category) KT_INTL_FORMAT_ARG(2) KT_INTL_FORMAT_ARG(3);
char *textdomain(const char *domainname);
char *bindtextdomain(const char *domainname, const char *dirname);
char *bind_textdomain_codeset(const char *domainname, const char *codeset);

#ifdef __cplusplus
}
#endif

#endif
