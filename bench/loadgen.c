/*
 * Copied unchanged from shared/bench/loadgen.c (the shared load generator and minimal reader
 * of the queue-path measurements), for agent_bench; keep the two in step.
 */
/*
 * loadgen: new-flow load for the NFQUEUE benchmark.  Every mode is bounded in
 * time (-t) and count (-n).  Results are one JSON line on stdout.
 *
 *  loadgen udp  -S SRC -D DST [-t secs] [-n max] [-P nports] [-r pps] [-b burst]
 *      Raw IPv4/UDP datagrams (IP_HDRINCL) from SRC to DST.  Datagram i uses
 *      source port 1024 + i % 64512 and destination port 9000 + (i / 64512) %
 *      nports, so up to 64512*nports consecutive datagrams are distinct 5-tuples:
 *      each one is a new conntrack entry (first packet of a new flow) in the
 *      node.  Open loop: sends as fast as it can (or at -r pps).  Delivery is
 *      counted at the receiver (nft counter in the destination pod).
 *
 *  loadgen tcp  -D DST -p PORT [-t secs] [-n max] [-c concurrency] [-T timeout_ms]
 *      Closed loop: keeps -c non-blocking connects in flight; each connect is a
 *      new socket and a new source port, i.e. a new TCP connection whose SYN is
 *      the first packet of a new conntrack entry.  On completion the socket is
 *      closed with SO_LINGER 0 (RST), so no TIME_WAIT and the port can be reused
 *      (conntrack then re-creates the entry: the SYN is again NEW).  Reports
 *      completed connects/s and connect-time percentiles.  -c 1 = serial
 *      connects = unloaded connect latency.
 *
 *  loadgen tcpsink -L ADDR -p PORT [-t secs]
 *      Listener (backlog 4096) that accepts and closes.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop_flag;
static void on_signal(int s) { (void)s; stop_flag = 1; }

static inline uint64_t now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + ts.tv_nsec;
}

/* CPU seconds (user+system) of this process so far; the system part includes the
 * softirq work (forwarding in the node, delivery in the pod) run in its context */
static double cpu_s(void)
{
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

static int cmp_u32(const void *a, const void *b)
{
	uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
	return x < y ? -1 : x > y;
}
static double pct(uint32_t *v, size_t n, double p)
{
	if (!n) return 0;
	size_t i = (size_t)(p / 100.0 * (n - 1) + 0.5);
	return v[i];
}

/* ------------------------------------------------------------------ udp */
static int mode_udp(const char *src, const char *dst, double secs, uint64_t maxn, int nports, double rate, int burst)
{
	int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	if (fd < 0) { perror("socket raw"); return 1; }
	int sb = 4 << 20;
	setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sb, sizeof(sb));
	struct sockaddr_in sin = { .sin_family = AF_INET };
	struct in_addr sa, da;
	if (inet_pton(AF_INET, src, &sa) != 1 || inet_pton(AF_INET, dst, &da) != 1) { fprintf(stderr, "bad address\n"); return 2; }
	sin.sin_addr = da;
	enum { PL = 16, PKT = 20 + 8 + PL, MAXB = 64 };
	if (burst > MAXB) burst = MAXB;
	if (burst < 1) burst = 1;
	static uint8_t pkts[MAXB][PKT];
	struct iovec iov[MAXB];
	struct mmsghdr mm[MAXB];
	for (int i = 0; i < burst; i++) {
		struct iphdr *ip = (struct iphdr *)pkts[i];
		memset(pkts[i], 0, PKT);
		ip->version = 4; ip->ihl = 5; ip->ttl = 64; ip->protocol = IPPROTO_UDP;
		ip->tot_len = htons(PKT); ip->saddr = sa.s_addr; ip->daddr = da.s_addr;
		/* id 0 and checksum 0: filled in by the kernel for IP_HDRINCL */
		struct udphdr *u = (struct udphdr *)(pkts[i] + 20);
		u->len = htons(8 + PL); u->check = 0; /* UDP checksum 0 = none (valid for IPv4) */
		memcpy(pkts[i] + 28, "qbench-newflow!!", PL);
		iov[i].iov_base = pkts[i]; iov[i].iov_len = PKT;
		memset(&mm[i], 0, sizeof(mm[i]));
		mm[i].msg_hdr.msg_name = &sin; mm[i].msg_hdr.msg_namelen = sizeof(sin);
		mm[i].msg_hdr.msg_iov = &iov[i]; mm[i].msg_hdr.msg_iovlen = 1;
	}
	uint64_t i = 0, errs = 0;
	uint64_t t0 = now_ns(), tend = t0 + (uint64_t)(secs * 1e9);
	double ns_per_pkt = rate > 0 ? 1e9 / rate : 0;
	while (!stop_flag && i < maxn) {
		uint64_t t = now_ns();
		if (t >= tend) break;
		if (ns_per_pkt > 0) {
			uint64_t due = t0 + (uint64_t)(i * ns_per_pkt);
			if (t < due) {
				if (due - t > 200000) {
					struct timespec ts = { 0, (long)(due - t - 100000) };
					nanosleep(&ts, NULL);
				}
				continue;
			}
		}
		int b = burst;
		if ((uint64_t)b > maxn - i) b = (int)(maxn - i);
		for (int k = 0; k < b; k++) {
			uint64_t j = i + k;
			struct udphdr *u = (struct udphdr *)(pkts[k] + 20);
			u->source = htons((uint16_t)(1024 + j % 64512));
			u->dest = htons((uint16_t)(9000 + (j / 64512) % (uint64_t)nports));
		}
		int r = sendmmsg(fd, mm, b, 0);
		if (r < 0) {
			if (errno == EINTR) continue;
			errs++;
			if (errno == ENOBUFS || errno == EAGAIN) continue;
			perror("sendmmsg");
			break;
		}
		i += r;
	}
	double el = (now_ns() - t0) / 1e9;
	double cpu = cpu_s();
	printf("{\"mode\":\"udp\",\"sent\":%llu,\"elapsed_s\":%.4f,\"send_pps\":%.0f,\"send_errors\":%llu,\"tuples_distinct\":%s,\"cpu_s\":%.3f,\"cpu_us_per_pkt\":%.3f}\n",
	       (unsigned long long)i, el, i / el, (unsigned long long)errs, i <= 64512ull * nports ? "true" : "false",
	       cpu, i ? cpu / i * 1e6 : 0);
	return 0;
}

/* ------------------------------------------------------------------ tcp */
struct conn { int fd; uint64_t t0; };

static int mode_tcp(const char *dst, int port, double secs, uint64_t maxn, int conc, int timeout_ms)
{
	struct sockaddr_in sin = { .sin_family = AF_INET, .sin_port = htons(port) };
	if (inet_pton(AF_INET, dst, &sin.sin_addr) != 1) { fprintf(stderr, "bad address\n"); return 2; }
	int ep = epoll_create1(0);
	struct conn *cs = calloc(conc, sizeof(*cs));
	size_t cap = maxn < 4000000 ? maxn : 4000000;
	uint32_t *lat = malloc(cap * sizeof(uint32_t)); /* microseconds */
	size_t nlat = 0;
	uint64_t started = 0, ok = 0, fail = 0, timeouts = 0, slow = 0, sockerr = 0;
	struct linger lg = { 1, 0 };
	uint64_t t0 = now_ns(), tend = t0 + (uint64_t)(secs * 1e9);
	int inflight = 0;

#define START(k) do { \
		int fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0); \
		if (fd_ < 0) { sockerr++; cs[k].fd = -1; break; } \
		setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)); \
		int one_ = 1; setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one_, sizeof(one_)); \
		cs[k].t0 = now_ns(); \
		int r_ = connect(fd_, (struct sockaddr *)&sin, sizeof(sin)); \
		started++; \
		if (r_ == 0) { lat[nlat < cap ? nlat++ : nlat - 1] = (uint32_t)((now_ns() - cs[k].t0) / 1000); ok++; close(fd_); cs[k].fd = -1; break; } \
		if (errno != EINPROGRESS) { fail++; close(fd_); cs[k].fd = -1; break; } \
		struct epoll_event ev_ = { .events = EPOLLOUT, .data.u32 = (uint32_t)(k) }; \
		epoll_ctl(ep, EPOLL_CTL_ADD, fd_, &ev_); \
		cs[k].fd = fd_; inflight++; \
	} while (0)

	for (int k = 0; k < conc; k++) cs[k].fd = -1;
	for (;;) {
		uint64_t t = now_ns();
		int may_start = !stop_flag && t < tend && started < maxn;
		if (may_start)
			for (int k = 0; k < conc && started < maxn; k++)
				if (cs[k].fd < 0) START(k);
		if (!inflight && !may_start) break;
		if (!may_start) break; /* time is up: in-flight connects are abandoned */
		struct epoll_event evs[256];
		int n = epoll_wait(ep, evs, 256, 10);
		t = now_ns();
		for (int e = 0; e < n; e++) {
			int k = evs[e].data.u32;
			int fd = cs[k].fd;
			int err = 0; socklen_t el = sizeof(err);
			getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
			if (!err) {
				uint32_t us = (uint32_t)((t - cs[k].t0) / 1000);
				if (nlat < cap) lat[nlat++] = us;
				if (us >= 900000) slow++;
				ok++;
			} else {
				fail++;
			}
			epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
			close(fd);
			cs[k].fd = -1;
			inflight--;
		}
		if (timeout_ms > 0) {
			for (int k = 0; k < conc; k++) {
				if (cs[k].fd >= 0 && t - cs[k].t0 > (uint64_t)timeout_ms * 1000000ull) {
					epoll_ctl(ep, EPOLL_CTL_DEL, cs[k].fd, NULL);
					close(cs[k].fd);
					cs[k].fd = -1; inflight--; timeouts++;
				}
			}
		}
	}
	double el = (now_ns() - t0) / 1e9;
	int abandoned = 0;
	for (int k = 0; k < conc; k++) if (cs[k].fd >= 0) { close(cs[k].fd); abandoned++; }
	qsort(lat, nlat, sizeof(uint32_t), cmp_u32);
	printf("{\"mode\":\"tcp\",\"concurrency\":%d,\"started\":%llu,\"ok\":%llu,\"failed\":%llu,\"timeouts\":%llu,"
	       "\"slow_ge_900ms\":%llu,\"abandoned\":%d,\"socket_errors\":%llu,\"elapsed_s\":%.4f,\"ok_per_s\":%.0f,"
	       "\"lat_us\":{\"p50\":%.0f,\"p90\":%.0f,\"p99\":%.0f,\"p999\":%.0f,\"max\":%.0f,\"min\":%.0f}}\n",
	       conc, (unsigned long long)started, (unsigned long long)ok, (unsigned long long)fail,
	       (unsigned long long)timeouts, (unsigned long long)slow, abandoned, (unsigned long long)sockerr,
	       el, ok / el, pct(lat, nlat, 50), pct(lat, nlat, 90), pct(lat, nlat, 99), pct(lat, nlat, 99.9),
	       nlat ? (double)lat[nlat - 1] : 0, nlat ? (double)lat[0] : 0);
	return 0;
}

/* -------------------------------------------------------------- tcpsink */
static int mode_tcpsink(const char *addr, int port, double secs)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	struct sockaddr_in sin = { .sin_family = AF_INET, .sin_port = htons(port) };
	if (inet_pton(AF_INET, addr, &sin.sin_addr) != 1) { fprintf(stderr, "bad address\n"); return 2; }
	if (bind(fd, (struct sockaddr *)&sin, sizeof(sin)) < 0) { perror("bind"); return 1; }
	if (listen(fd, 4096) < 0) { perror("listen"); return 1; }
	fprintf(stderr, "tcpsink: listening on %s:%d\n", addr, port);
	alarm((unsigned)(secs + 0.999));
	uint64_t n = 0;
	while (!stop_flag) {
		int c = accept4(fd, NULL, NULL, 0);
		if (c < 0) { if (errno == EINTR) continue; if (errno == EMFILE || errno == ECONNABORTED) continue; perror("accept"); break; }
		n++;
		close(c);
	}
	printf("{\"mode\":\"tcpsink\",\"accepted\":%llu}\n", (unsigned long long)n);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc < 2) goto usage;
	const char *m = argv[1];
	const char *src = "10.200.1.1", *dst = "10.200.2.1", *laddr = "0.0.0.0";
	double secs = 2, rate = 0;
	uint64_t maxn = 1000000;
	int nports = 16, burst = 32, port = 8080, conc = 32, tmo = 3000, opt;
	optind = 2;
	while ((opt = getopt(argc, argv, "S:D:L:t:n:P:r:b:p:c:T:")) != -1) {
		switch (opt) {
		case 'S': src = optarg; break;
		case 'D': dst = optarg; break;
		case 'L': laddr = optarg; break;
		case 't': secs = atof(optarg); break;
		case 'n': maxn = strtoull(optarg, NULL, 10); break;
		case 'P': nports = atoi(optarg); break;
		case 'r': rate = atof(optarg); break;
		case 'b': burst = atoi(optarg); break;
		case 'p': port = atoi(optarg); break;
		case 'c': conc = atoi(optarg); break;
		case 'T': tmo = atoi(optarg); break;
		default: goto usage;
		}
	}
	if (strcmp(m, "tcpsink") && secs > 60) secs = 60; /* hard bound for load */
	if (secs > 3600) secs = 3600;
	if (maxn > 50000000) maxn = 50000000;
	struct sigaction sa = {0};
	sa.sa_handler = on_signal;
	sigaction(SIGINT, &sa, NULL);
	sigaction(SIGTERM, &sa, NULL);
	sigaction(SIGALRM, &sa, NULL);
	if (!strcmp(m, "udp")) return mode_udp(src, dst, secs, maxn, nports < 1 ? 1 : nports, rate, burst);
	if (!strcmp(m, "tcp")) return mode_tcp(dst, port, secs, maxn, conc < 1 ? 1 : conc, tmo);
	if (!strcmp(m, "tcpsink")) return mode_tcpsink(laddr, port, secs > 0 ? secs : 60);
usage:
	fprintf(stderr, "usage: %s udp|tcp|tcpsink [-S src] [-D dst] [-L listen_addr] [-t secs] [-n max] [-P nports] [-r pps] [-b burst] [-p port] [-c conc] [-T timeout_ms]\n", argv[0]);
	return 2;
}
