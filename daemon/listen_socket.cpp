/*
 * Turns a host name and port into non-blocking listening TCP sockets, one for each distinct
 * address the name resolves to, up to the caller's limit. listen_on resolves the name and opens
 * the addresses one by one through listen_at; a failure on one closes those opened before it, so
 * the caller gets a full set or none. is_loopback_host asks the same resolver, so it judges a name
 * by its addresses, not its spelling.
 */
#include "listen_socket.h"

#include "daemon_log.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// One listening socket on an address; -1 with errno when it can't be had. IP_FREEBIND: an
// address that is not up yet is bound all the same; told in free_bound.
int listen_at(const addrinfo &at, bool v6_only, int backlog, bool &free_bound)
{
    const int fd = socket(at.ai_family, at.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          at.ai_protocol);
    if (fd < 0)
        return -1;
    const int on = 1;
    // Lets a restarted daemon bind while connections of its last run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (at.ai_family == AF_INET6 && v6_only)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    int result = bind(fd, at.ai_addr, at.ai_addrlen);
    // Only a missing address earns the second try; a port in use or a lack of rights fails at
    // once.
    if (result < 0 && errno == EADDRNOTAVAIL) {
        setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
        result = bind(fd, at.ai_addr, at.ai_addrlen);
        free_bound = result == 0;
    }
    if (result < 0 || listen(fd, backlog) < 0) {
        // close may overwrite errno, which the caller needs.
        const int why = errno;
        close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

// The caller frees the list with freeaddrinfo. On failure it is null and looked holds
// getaddrinfo's code.
addrinfo *resolve(const std::string &host, uint16_t port, int &looked)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    looked = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    return looked == 0 ? found : nullptr;
}

}  // namespace

int listen_on(const std::string &host, uint16_t port, int backlog, int *fds, int max,
              const char *who)
{
    int looked = 0;
    addrinfo *found = resolve(host, port, looked);
    if (!found) {
        // Only EAI_SYSTEM leaves a reason in errno; the resolver's other codes are not errno
        // values.
        errno = looked == EAI_SYSTEM ? errno : EADDRNOTAVAIL;
        return -1;
    }
    // Both families of one name: the IPv6 socket takes IPv6 alone, or the IPv4 one's bind
    // would find its port taken.
    bool has_v4 = false;
    for (const addrinfo *at = found; at; at = at->ai_next)
        has_v4 = has_v4 || at->ai_family == AF_INET;
    std::vector<std::string> bound;
    int count = 0;
    for (const addrinfo *at = found; at && count < max; at = at->ai_next) {
        // The numeric text is the key for duplicates: a name listed twice with one address would
        // otherwise fail on its second bind.
        char text[NI_MAXHOST] = "?";
        getnameinfo(at->ai_addr, at->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        if (std::find(bound.begin(), bound.end(), text) != bound.end())
            continue;
        bool free_bound = false;
        const int fd = listen_at(*at, has_v4, backlog, free_bound);
        if (fd < 0) {
            const int why = errno;
            for (int i = 0; i < count; ++i)
                close(fds[i]);
            freeaddrinfo(found);
            errno = why;
            return -1;
        }
        if (free_bound)
            log_line("%s: %s is no address of this machine's yet; listening on it for when it is",
                     who, text);
        fds[count++] = fd;
        bound.push_back(text);
    }
    freeaddrinfo(found);
    return count;
}

bool is_loopback_host(const std::string &host)
{
    int looked = 0;
    addrinfo *found = resolve(host, 1, looked);
    if (!found)
        return false;
    bool loopback = true;
    for (const addrinfo *at = found; at; at = at->ai_next) {
        if (at->ai_family == AF_INET) {
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(at->ai_addr);
            loopback = loopback && (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
        } else if (at->ai_family == AF_INET6) {
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(at->ai_addr);
            loopback = loopback && IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
        } else {
            loopback = false;
        }
    }
    freeaddrinfo(found);
    return loopback;
}
