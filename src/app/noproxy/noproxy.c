/* A libproxy.so.1 that answers "no proxy" to every question, shipped beside
 * the service and found first through its run path.
 *
 * Debian's Qt 6 network library links libproxy, and libproxy brings curl,
 * GnuTLS, OpenSSL, LDAP, Kerberos and HTTP/2 and /3 with it: some thirty
 * libraries, loaded and initialised at every start and resident for nothing.
 * The service only listens on the loopback port and never connects anywhere,
 * so it never needs a proxy; should Qt ask anyway, the answer is the one
 * libproxy gives where none is configured. Qt frees the answer with free(). */
#include <stdlib.h>
#include <string.h>

typedef struct pxProxyFactory
{
    int unused;
} pxProxyFactory;

pxProxyFactory *px_proxy_factory_new(void)
{
    return calloc(1, sizeof(pxProxyFactory));
}

char **px_proxy_factory_get_proxies(pxProxyFactory *factory, const char *url)
{
    (void)factory;
    (void)url;
    char **proxies = calloc(2, sizeof(char *));
    if (proxies && !(proxies[0] = strdup("direct://"))) {
        free(proxies);
        return NULL;
    }
    return proxies;
}

void px_proxy_factory_free_proxies(char **proxies)
{
    if (!proxies)
        return;
    for (char **proxy = proxies; *proxy; ++proxy)
        free(*proxy);
    free(proxies);
}

void px_proxy_factory_free(pxProxyFactory *factory)
{
    free(factory);
}
