/*
 * Copied unchanged from shared/bench/nfq_ref.c (the shared load generator and minimal reader
 * of the queue-path measurements), for agent_bench; keep the two in step.
 */
/*
 * nfq_ref: minimal reference NFQUEUE verdict reader (libmnl + the mnl API of
 * libnetfilter_queue).  It binds one queue, copy mode packet, copy range 128
 * bytes, queue maxlen 1024, flags GSO (+FAIL_OPEN with -F), and accepts every
 * packet.  This is the "physical limit" of the queue path: the best that a
 * verdict agent doing no evaluation at all can reach.
 *
 * Options:
 *   -q N     queue number (default 100)
 *   -w NS    busy-loop NS nanoseconds per packet before the verdict
 *            (stand-in for per-packet policy evaluation cost)
 *   -F       set NFQA_CFG_F_FAIL_OPEN
 *   -C       set NFQA_CFG_F_CONNTRACK (kernel attaches conntrack info)
 *   -r BYTES socket receive buffer (SO_RCVBUFFORCE); 0 = leave default.
 *            Default 4 MiB so that 1024 queued packets fit.
 *   -B N     batch mode: receive up to N messages with recvmmsg and answer
 *            them with one NFQNL_MSG_VERDICT_BATCH (all ACCEPT).  Default 0:
 *            one recv and one NFQNL_MSG_VERDICT per packet.
 *   -P       busy-poll: non-blocking recv in a spin loop instead of a
 *            blocking recv (burns a whole CPU; used only to separate the
 *            reader's wake-up latency from its processing cost)
 *   -t SECS  exit after SECS seconds (bound; default 600)
 *
 * On SIGINT/SIGTERM (or -t) it unbinds the queue and prints one JSON line of
 * statistics to stdout.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/types.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

#ifndef SO_RCVBUFFORCE
#define SO_RCVBUFFORCE 33
#endif

static volatile sig_atomic_t stop_flag;
static void on_signal(int sig) { (void)sig; stop_flag = 1; }

static struct mnl_socket *nl;
static unsigned int portid;
static uint16_t queue_num = 100;
static uint64_t work_ns;
static uint64_t n_pkts, n_verdicts, n_short, n_send_err, n_recv_err, n_batches;
static uint32_t batch_max_id;
static int batch_have;
static uint64_t t_first, t_last; /* CLOCK_MONOTONIC ns of the first and last packet */

static inline uint64_t now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + ts.tv_nsec;
}

static inline void busy_work(void)
{
	if (!work_ns)
		return;
	uint64_t end = now_ns() + work_ns;
	while (now_ns() < end)
		__asm__ __volatile__("pause");
}

/* send one config message and wait for its ACK */
static int cfg_send(struct nlmsghdr *nlh, const char *what)
{
	char buf[MNL_SOCKET_BUFFER_SIZE];
	static uint32_t seq = 1;
	nlh->nlmsg_flags |= NLM_F_ACK;
	nlh->nlmsg_seq = seq++;
	if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
		fprintf(stderr, "%s: send: %s\n", what, strerror(errno));
		return -1;
	}
	int ret = mnl_socket_recvfrom(nl, buf, sizeof(buf));
	if (ret < 0) {
		fprintf(stderr, "%s: recv: %s\n", what, strerror(errno));
		return -1;
	}
	ret = mnl_cb_run(buf, ret, nlh->nlmsg_seq, portid, NULL, NULL);
	if (ret < 0) {
		fprintf(stderr, "%s: %s\n", what, strerror(errno));
		return -1;
	}
	return 0;
}

static void send_verdict(uint32_t id, int batch)
{
	char buf[256];
	struct nlmsghdr *nlh = nfq_nlmsg_put(buf, batch ? NFQNL_MSG_VERDICT_BATCH : NFQNL_MSG_VERDICT, queue_num);
	nfq_nlmsg_verdict_put(nlh, id, NF_ACCEPT);
	if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0)
		n_send_err++;
	else
		n_verdicts++;
}

static int queue_cb(const struct nlmsghdr *nlh, void *data)
{
	int batch = *(int *)data;
	struct nlattr *attr[NFQA_MAX + 1] = {};
	if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR])
		return MNL_CB_OK; /* undecodable: skip */
	struct nfqnl_msg_packet_hdr *ph = mnl_attr_get_payload(attr[NFQA_PACKET_HDR]);
	uint32_t id = ntohl(ph->packet_id);
	/* touch the copied bytes the way a parser would (IP version / ports) */
	if (attr[NFQA_PAYLOAD]) {
		const uint8_t *p = mnl_attr_get_payload(attr[NFQA_PAYLOAD]);
		uint16_t plen = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);
		if (plen < 24 || (p[0] >> 4) != 4)
			n_short++;
	}
	uint64_t t = now_ns();
	if (!n_pkts)
		t_first = t;
	t_last = t;
	n_pkts++;
	busy_work();
	if (batch) {
		if (!batch_have || (int32_t)(id - batch_max_id) > 0)
			batch_max_id = id;
		batch_have = 1;
	} else {
		send_verdict(id, 0);
	}
	return MNL_CB_OK;
}

int main(int argc, char **argv)
{
	int opt, fail_open = 0, want_ct = 0, batchn = 0, busy_poll = 0;
	long rcvbuf = 4 << 20;
	double tmax = 600;
	while ((opt = getopt(argc, argv, "q:w:FCr:B:Pt:")) != -1) {
		switch (opt) {
		case 'q': queue_num = (uint16_t)atoi(optarg); break;
		case 'w': work_ns = strtoull(optarg, NULL, 10); break;
		case 'F': fail_open = 1; break;
		case 'C': want_ct = 1; break;
		case 'r': rcvbuf = atol(optarg); break;
		case 'B': batchn = atoi(optarg); break;
		case 'P': busy_poll = 1; break;
		case 't': tmax = atof(optarg); break;
		default:
			fprintf(stderr, "usage: %s [-q queue] [-w busy_ns] [-F] [-C] [-r rcvbuf] [-B batch] [-P] [-t secs]\n", argv[0]);
			return 2;
		}
	}
	if (batchn > 256)
		batchn = 256;

	struct sigaction sa = {0};
	sa.sa_handler = on_signal; /* no SA_RESTART: a blocked recv returns EINTR */
	sigaction(SIGINT, &sa, NULL);
	sigaction(SIGTERM, &sa, NULL);
	sigaction(SIGALRM, &sa, NULL);

	nl = mnl_socket_open(NETLINK_NETFILTER);
	if (!nl) { perror("mnl_socket_open"); return 1; }
	if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) { perror("mnl_socket_bind"); return 1; }
	portid = mnl_socket_get_portid(nl);
	int fd = mnl_socket_get_fd(nl);
	if (rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(int)) < 0)
		perror("SO_RCVBUFFORCE");
	int one = 1;
	mnl_socket_setsockopt(nl, NETLINK_NO_ENOBUFS, &one, sizeof(one));

	char cbuf[MNL_SOCKET_BUFFER_SIZE];
	struct nlmsghdr *nlh;
	/* same sequence as the product's queue set-up (PF_UNBIND/PF_BIND are no-ops on current kernels) */
	nlh = nfq_nlmsg_put(cbuf, NFQNL_MSG_CONFIG, 0);
	nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_PF_UNBIND);
	if (cfg_send(nlh, "pf_unbind")) return 1;
	nlh = nfq_nlmsg_put(cbuf, NFQNL_MSG_CONFIG, 0);
	nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_PF_BIND);
	if (cfg_send(nlh, "pf_bind")) return 1;
	nlh = nfq_nlmsg_put(cbuf, NFQNL_MSG_CONFIG, queue_num);
	nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
	if (cfg_send(nlh, "bind")) return 1;
	nlh = nfq_nlmsg_put(cbuf, NFQNL_MSG_CONFIG, queue_num);
	nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 128);
	if (cfg_send(nlh, "params")) return 1;
	uint32_t flags = NFQA_CFG_F_GSO | (fail_open ? NFQA_CFG_F_FAIL_OPEN : 0) | (want_ct ? NFQA_CFG_F_CONNTRACK : 0);
	nlh = nfq_nlmsg_put(cbuf, NFQNL_MSG_CONFIG, queue_num);
	mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
	mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(flags));
	nfq_nlmsg_cfg_put_qmaxlen(nlh, 1024);
	if (cfg_send(nlh, "flags/maxlen")) return 1;

	fprintf(stderr, "nfq_ref: bound queue %u work_ns=%llu batch=%d busy_poll=%d flags=0x%x rcvbuf=%ld\n",
		queue_num, (unsigned long long)work_ns, batchn, busy_poll, flags, rcvbuf);
	alarm((unsigned)(tmax + 0.999));

	uint64_t t0 = now_ns();
	int batch = batchn > 0;
	if (!batch) {
		size_t bufsz = 0xffff + (MNL_SOCKET_BUFFER_SIZE / 2);
		char *buf = malloc(bufsz);
		while (!stop_flag) {
			int ret = busy_poll ? (int)recv(fd, buf, bufsz, MSG_DONTWAIT) : (int)mnl_socket_recvfrom(nl, buf, bufsz);
			if (ret < 0) {
				if (errno == EINTR || errno == EAGAIN) continue;
				n_recv_err++;
				continue;
			}
			mnl_cb_run(buf, ret, 0, portid, queue_cb, &batch);
		}
		free(buf);
	} else {
		enum { SZ = 4096 };
		static char bufs[256][SZ];
		struct mmsghdr msgs[256];
		struct iovec iov[256];
		while (!stop_flag) {
			memset(msgs, 0, sizeof(struct mmsghdr) * batchn);
			for (int i = 0; i < batchn; i++) {
				iov[i].iov_base = bufs[i];
				iov[i].iov_len = SZ;
				msgs[i].msg_hdr.msg_iov = &iov[i];
				msgs[i].msg_hdr.msg_iovlen = 1;
			}
			int n = recvmmsg(fd, msgs, batchn, MSG_WAITFORONE, NULL);
			if (n < 0) {
				if (errno == EINTR) continue;
				n_recv_err++;
				continue;
			}
			batch_have = 0;
			for (int i = 0; i < n; i++)
				mnl_cb_run(bufs[i], msgs[i].msg_len, 0, portid, queue_cb, &batch);
			if (batch_have) {
				send_verdict(batch_max_id, 1);
				n_batches++;
			}
		}
	}
	double el = (now_ns() - t0) / 1e9;
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	double span = n_pkts > 1 ? (t_last - t_first) / 1e9 : 0;

	nlh = nfq_nlmsg_put(cbuf, NFQNL_MSG_CONFIG, queue_num);
	nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_UNBIND);
	mnl_socket_sendto(nl, nlh, nlh->nlmsg_len);
	mnl_socket_close(nl);

	printf("{\"reader\":\"nfq_ref\",\"queue\":%u,\"work_ns\":%llu,\"batch\":%d,\"busy_poll\":%d,\"packets\":%llu,"
	       "\"verdict_msgs\":%llu,\"batches\":%llu,\"short\":%llu,\"send_err\":%llu,\"recv_err\":%llu,\"elapsed_s\":%.3f,\"span_s\":%.6f,\"span_pps\":%.0f,\"utime_s\":%.3f,\"stime_s\":%.3f}\n",
	       queue_num, (unsigned long long)work_ns, batchn, busy_poll, (unsigned long long)n_pkts,
	       (unsigned long long)n_verdicts, (unsigned long long)n_batches, (unsigned long long)n_short,
	       (unsigned long long)n_send_err, (unsigned long long)n_recv_err, el, span,
	       span > 0 ? (n_pkts - 1) / span : 0, ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6,
	       ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6);
	fflush(stdout);
	return 0;
}
