// cv_vhost: one virtual host of a group: a host-name pattern and a port.
#pragma once

struct DVPattern;

struct CVVhost {
    char* hostname;      // owned; null means any host
    int port;            // default 80; -1 means any port
    DVPattern* pattern;  // compiled from hostname, owned
    int score;           // literal characters of the host pattern (1 for any host)
    int exactMatch;      // literal characters before the first '*'
};

CVVhost* vhostCreate();
// Parses "host", "host:port", "host:*", "*", "[v6]:port"; compiles the
// host pattern and its scores.  0 on failure (bad IPv6 text, memory).
int vhostSetHostname(CVVhost* vhost, const char* text);
int vhostSetPort(CVVhost* vhost, int port);
int vhostSetScore(CVVhost* vhost, int score);
const char* vhostGetHostname(const CVVhost* vhost);
int vhostGetPort(const CVVhost* vhost);
int vhostGetScore(const CVVhost* vhost);
int vhostGetExactMatch(const CVVhost* vhost);
DVPattern* vhostGetPattern(const CVVhost* vhost);
int vhostDestroy(CVVhost* vhost);
