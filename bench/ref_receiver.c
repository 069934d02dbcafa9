// A minimal SMTP receiver, the floor of what one event-loop thread costs per
// accepted message on this machine (loop_cost.py --reference runs it in place
// of the server).
//
// usage: ref_receiver PORT SPOOLDIR [--mailbox MAILDIR] [--workers N]
//
// The main thread is the loop: level-triggered epoll on 127.0.0.1:PORT, one
// accept4 per readiness, one recv per readiness, one send per reply, and no
// other system call on the way of a message but the hand-off below. At the
// end of the data the message goes to a pool of N workers (4 by default,
// mutex and condition variable). A worker writes the envelope and the
// message to SPOOLDIR/tmp-PID-N, fsyncs it and renames it to
// SPOOLDIR/msg-PID-N; with --mailbox it also writes the message to
// MAILDIR/tmp/PID-N, fsyncs it and renames it into MAILDIR/new/. After each
// rename the directory is fsynced by a sync the workers share: one whose
// rename an already finished fsync of that directory covers skips its own.
// Only then does the worker tell the loop, through an eventfd, which sends
// "250 OK". The loop never waits on the disk.
//
// Not a server: no TLS, no AUTH, no address checks, no dot-unstuffing (the
// bytes are kept as sent), and a reply the socket cannot take at once drops
// the connection (replies are a few bytes; the client reads each one).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

enum { IN_SIZE = 64 * 1024, MAX_LINE = 4096, ENV_MAX = 2048, MAX_EVENTS = 256 };
#define MAX_MSG ((size_t)64 * 1024 * 1024)

enum state { S_CMD, S_DATA, S_WAIT };

struct conn {
    int fd;                 // -1 once closed
    enum state state;
    int paused;             // EPOLLIN off while a worker has the message
    int dead;               // closed while a worker had the message
    int ok;                 // the worker's verdict
    int has_mail, nrcpt;
    size_t rpos, rlen;
    char *in;               // IN_SIZE
    char *msg;              // "\r\n" then the data, so a terminator at the start needs no case
    size_t mlen, mcap;
    char env[ENV_MAX];
    size_t envlen;
    struct conn *next;      // job queue, done list, graveyard or free list: one at a time
};

struct dirsync {
    int fd;
    pthread_mutex_t mu;
    atomic_ulong renamed;   // renames finished
    unsigned long synced;   // renames a finished fsync covers
};

static int ep, efd;
static char listen_tag, done_tag;
static int spool_fd = -1, mbox_tmp_fd = -1;
static struct dirsync spool_sync, mbox_sync;
static atomic_ulong next_id;
static int pid;

static pthread_mutex_t job_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t job_cv = PTHREAD_COND_INITIALIZER;
static struct conn *job_head, *job_tail;
static pthread_mutex_t done_mu = PTHREAD_MUTEX_INITIALIZER;
static struct conn *done_head, *done_tail;

// Appends c to the list of head and tail (under that list's lock).
static void push_tail(struct conn **head, struct conn **tail, struct conn *c)
{
    c->next = NULL;
    if (*tail)
        (*tail)->next = c;
    else
        *head = c;
    *tail = c;
}

static struct conn *free_list, *graveyard;

static void die(const char *what)
{
    perror(what);
    exit(1);
}

// ---- workers ----

static int write_all(int fd, struct iovec *iov, int cnt)
{
    while (cnt > 0) {
        ssize_t n = writev(fd, iov, cnt);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        while (cnt > 0 && (size_t)n >= iov->iov_len) {
            n -= (ssize_t)iov->iov_len;
            iov++;
            cnt--;
        }
        if (cnt > 0) {
            iov->iov_base = (char *)iov->iov_base + n;
            iov->iov_len -= (size_t)n;
        }
    }
    return 0;
}

// Group commit: whoever holds the lock syncs every rename finished so far.
static int dir_sync(struct dirsync *d, unsigned long mine)
{
    int rc = 0;
    pthread_mutex_lock(&d->mu);
    if (d->synced < mine) {
        unsigned long upto = atomic_load(&d->renamed);
        rc = fsync(d->fd);
        if (rc == 0)
            d->synced = upto;
    }
    pthread_mutex_unlock(&d->mu);
    return rc;
}

static int store(int tmp_dir, const char *tmp, int final_dir, const char *final,
                 struct dirsync *d, struct iovec *iov, int cnt)
{
    int fd = openat(tmp_dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (write_all(fd, iov, cnt) != 0 || fsync(fd) != 0) {
        close(fd);
        unlinkat(tmp_dir, tmp, 0);
        return -1;
    }
    if (close(fd) != 0 || renameat(tmp_dir, tmp, final_dir, final) != 0) {
        unlinkat(tmp_dir, tmp, 0);
        return -1;
    }
    return dir_sync(d, atomic_fetch_add(&d->renamed, 1) + 1);
}

static int deliver(struct conn *c)
{
    unsigned long id = atomic_fetch_add(&next_id, 1);
    char tmp[64], final[64];
    snprintf(tmp, sizeof tmp, "tmp-%d-%lu", pid, id);
    snprintf(final, sizeof final, "msg-%d-%lu", pid, id);
    struct iovec iov[2] = {{c->env, c->envlen}, {c->msg + 2, c->mlen - 2}};
    if (store(spool_fd, tmp, spool_fd, final, &spool_sync, iov, 2) != 0)
        return -1;
    if (mbox_tmp_fd < 0)
        return 0;
    snprintf(final, sizeof final, "%d-%lu", pid, id);
    struct iovec body = {c->msg + 2, c->mlen - 2};
    return store(mbox_tmp_fd, final, mbox_sync.fd, final, &mbox_sync, &body, 1);
}

static void *worker(void *arg)
{
    (void)arg;
    for (;;) {
        pthread_mutex_lock(&job_mu);
        while (!job_head)
            pthread_cond_wait(&job_cv, &job_mu);
        struct conn *c = job_head;
        job_head = c->next;
        if (!job_head)
            job_tail = NULL;
        pthread_mutex_unlock(&job_mu);

        c->ok = deliver(c) == 0;

        pthread_mutex_lock(&done_mu);
        int was_empty = done_head == NULL;
        push_tail(&done_head, &done_tail, c);
        pthread_mutex_unlock(&done_mu);
        // The loop reads the eventfd before it takes the list, so one wake-up
        // for a list that was empty covers everything added behind it.
        if (was_empty) {
            uint64_t one = 1;
            while (write(efd, &one, sizeof one) < 0 && errno == EINTR) {
            }
        }
    }
    return NULL;
}

// ---- the loop ----

static void close_conn(struct conn *c)
{
    close(c->fd);
    c->fd = -1;
    if (c->state == S_WAIT) {
        c->dead = 1;        // released when its worker answers
        return;
    }
    c->next = graveyard;    // events later in this batch may still name it
    graveyard = c;
}

static void reply(struct conn *c, const char *s, size_t n)
{
    if (send(c->fd, s, n, MSG_NOSIGNAL | MSG_DONTWAIT) != (ssize_t)n)
        close_conn(c);
}
#define REPLY(c, s) reply((c), (s), sizeof(s) - 1)

static void reset_txn(struct conn *c)
{
    c->has_mail = 0;
    c->nrcpt = 0;
    c->envlen = 0;
}

static int env_add(struct conn *c, char tag, const char *arg, size_t len)
{
    if (c->envlen + len + 3 > ENV_MAX)
        return -1;
    c->env[c->envlen++] = tag;
    c->env[c->envlen++] = ' ';
    memcpy(c->env + c->envlen, arg, len);
    c->envlen += len;
    c->env[c->envlen++] = '\n';
    return 0;
}

static int verb(const char *p, size_t len, const char *v)
{
    return len >= 4 && strncasecmp(p, v, 4) == 0 && (len == 4 || p[4] == ' ');
}

static void command(struct conn *c, const char *p, size_t len)
{
    if (verb(p, len, "EHLO")) {
        reset_txn(c);
        REPLY(c, "250-ref\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
    } else if (verb(p, len, "HELO")) {
        reset_txn(c);
        REPLY(c, "250 ref\r\n");
    } else if (len >= 10 && strncasecmp(p, "MAIL FROM:", 10) == 0) {
        if (c->has_mail) {
            REPLY(c, "503 Nested MAIL\r\n");
            return;
        }
        reset_txn(c);
        if (env_add(c, 'F', p + 10, len - 10) != 0) {
            REPLY(c, "501 Too long\r\n");
            return;
        }
        c->has_mail = 1;
        REPLY(c, "250 OK\r\n");
    } else if (len >= 8 && strncasecmp(p, "RCPT TO:", 8) == 0) {
        if (!c->has_mail)
            REPLY(c, "503 MAIL first\r\n");
        else if (env_add(c, 'T', p + 8, len - 8) != 0)
            REPLY(c, "452 Too many recipients\r\n");
        else {
            c->nrcpt++;
            REPLY(c, "250 OK\r\n");
        }
    } else if (verb(p, len, "DATA")) {
        if (!c->nrcpt) {
            REPLY(c, "503 RCPT first\r\n");
            return;
        }
        memcpy(c->msg, "\r\n", 2);
        c->mlen = 2;
        c->state = S_DATA;
        REPLY(c, "354 End data with <CR><LF>.<CR><LF>\r\n");
    } else if (verb(p, len, "RSET")) {
        reset_txn(c);
        REPLY(c, "250 OK\r\n");
    } else if (verb(p, len, "NOOP")) {
        REPLY(c, "250 OK\r\n");
    } else if (verb(p, len, "QUIT")) {
        REPLY(c, "221 Bye\r\n");
        if (c->fd >= 0)
            close_conn(c);
    } else {
        REPLY(c, "502 Not implemented\r\n");
    }
}

static void submit(struct conn *c)
{
    c->state = S_WAIT;
    pthread_mutex_lock(&job_mu);
    push_tail(&job_head, &job_tail, c);
    pthread_cond_signal(&job_cv);
    pthread_mutex_unlock(&job_mu);
}

// Appends what the buffer holds to the message and looks for CRLF.CRLF from
// four bytes back, so a terminator split across reads is found; bytes after
// it stay in the buffer for the next command. 0: wait for more.
static int take_data(struct conn *c)
{
    size_t n = c->rlen - c->rpos, old = c->mlen;
    if (old + n > MAX_MSG + 2) {
        REPLY(c, "552 Message too big\r\n");
        if (c->fd >= 0)
            close_conn(c);
        return 0;
    }
    if (old + n > c->mcap) {
        size_t cap = c->mcap;
        while (cap < old + n)
            cap *= 2;
        char *m = realloc(c->msg, cap);
        if (!m) {
            REPLY(c, "452 Out of memory\r\n");
            if (c->fd >= 0)
                close_conn(c);
            return 0;
        }
        c->msg = m;
        c->mcap = cap;
    }
    memcpy(c->msg + old, c->in + c->rpos, n);
    c->mlen = old + n;
    size_t from = old >= 4 ? old - 4 : 0;
    const char *hit = memmem(c->msg + from, c->mlen - from, "\r\n.\r\n", 5);
    if (!hit) {
        c->rpos = c->rlen;
        return 0;
    }
    size_t end = (size_t)(hit - c->msg) + 5;
    c->rpos += end - old;
    c->mlen = end - 3;      // keep the CRLF before the dot
    submit(c);
    return 1;
}

static void process(struct conn *c)
{
    while (c->fd >= 0 && c->state != S_WAIT && c->rpos < c->rlen) {
        if (c->state == S_DATA) {
            if (!take_data(c))
                break;
            continue;
        }
        char *p = c->in + c->rpos;
        size_t n = c->rlen - c->rpos;
        char *nl = memchr(p, '\n', n < MAX_LINE ? n : MAX_LINE);
        if (!nl) {
            if (n >= MAX_LINE) {
                REPLY(c, "500 Line too long\r\n");
                if (c->fd >= 0)
                    close_conn(c);
            }
            break;
        }
        size_t len = (size_t)(nl - p);
        c->rpos += len + 1;
        if (len && p[len - 1] == '\r')
            len--;
        command(c, p, len);
    }
}

static void on_conn(struct conn *c, uint32_t ev)
{
    if (c->fd < 0)
        return;
    if (c->state == S_WAIT) {
        // A client that sends ahead of the 250 waits; a gone one is closed.
        if (ev & (EPOLLERR | EPOLLHUP)) {
            close_conn(c);
        } else if (!c->paused) {
            struct epoll_event e = {.events = 0, .data.ptr = c};
            epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &e);
            c->paused = 1;
        }
        return;
    }
    if (c->rpos == c->rlen) {
        c->rpos = c->rlen = 0;
    } else if (c->rlen == IN_SIZE) {
        memmove(c->in, c->in + c->rpos, c->rlen - c->rpos);
        c->rlen -= c->rpos;
        c->rpos = 0;
    }
    ssize_t n = recv(c->fd, c->in + c->rlen, IN_SIZE - c->rlen, 0);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        close_conn(c);
        return;
    }
    c->rlen += (size_t)n;
    process(c);
}

static void on_accept(int lfd)
{
    int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;     // EAGAIN, or out of descriptors: the next readiness tries again
    struct conn *c = free_list;
    if (c) {
        free_list = c->next;
    } else {
        c = calloc(1, sizeof *c);
        if (c)
            c->in = malloc(IN_SIZE);
        if (c && c->in) {
            c->mcap = 8192;
            c->msg = malloc(c->mcap);
        }
        if (!c || !c->in || !c->msg) {
            if (c) {
                free(c->in);
                free(c);
            }
            close(fd);
            return;
        }
    }
    c->fd = fd;
    c->state = S_CMD;
    c->paused = c->dead = 0;
    c->rpos = c->rlen = c->mlen = 0;
    reset_txn(c);
    struct epoll_event e = {.events = EPOLLIN, .data.ptr = c};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) != 0) {
        close_conn(c);
        return;
    }
    REPLY(c, "220 ref ESMTP\r\n");
}

static void on_done(void)
{
    uint64_t v;
    if (read(efd, &v, sizeof v) < 0 && errno != EAGAIN)
        die("eventfd");
    pthread_mutex_lock(&done_mu);
    struct conn *c = done_head;
    done_head = done_tail = NULL;
    pthread_mutex_unlock(&done_mu);
    while (c) {
        struct conn *next = c->next;
        c->state = S_CMD;
        reset_txn(c);
        if (c->dead) {
            c->next = graveyard;
            graveyard = c;
        } else {
            if (c->ok)
                REPLY(c, "250 OK\r\n");
            else
                REPLY(c, "451 Not stored\r\n");
            if (c->fd >= 0 && c->paused) {
                struct epoll_event e = {.events = EPOLLIN, .data.ptr = c};
                epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &e);
                c->paused = 0;
            }
            process(c);     // commands sent ahead of the 250
        }
        c = next;
    }
}

static void release_graveyard(void)
{
    while (graveyard) {
        struct conn *c = graveyard;
        graveyard = c->next;
        if (c->mcap > (1u << 20)) {     // one huge message need not pin its buffer
            char *m = realloc(c->msg, 8192);
            if (m) {
                c->msg = m;
                c->mcap = 8192;
            }
        }
        c->next = free_list;
        free_list = c;
    }
}

static int open_dir(const char *path)
{
    if (mkdir(path, 0700) != 0 && errno != EEXIST)
        die(path);
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        die(path);
    return fd;
}

static void init_sync(struct dirsync *d, int fd)
{
    d->fd = fd;
    pthread_mutex_init(&d->mu, NULL);
    atomic_init(&d->renamed, 0);
    d->synced = 0;
}

static void usage(void)
{
    fprintf(stderr, "usage: ref_receiver PORT SPOOLDIR [--mailbox MAILDIR] [--workers N]\n");
    exit(2);
}

int main(int argc, char **argv)
{
    if (argc < 3)
        usage();
    int port = atoi(argv[1]), workers = 4;
    const char *mailbox = NULL;
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "--mailbox") == 0 && i + 1 < argc)
            mailbox = argv[++i];
        else if (strcmp(argv[i], "--workers") == 0 && i + 1 < argc)
            workers = atoi(argv[++i]);
        else
            usage();
    }
    if (port <= 0 || port > 65535 || workers <= 0)
        usage();

    pid = (int)getpid();     // names: the C library asks the kernel on every call
    spool_fd = open_dir(argv[2]);
    init_sync(&spool_sync, spool_fd);
    if (mailbox) {
        char path[4096];
        close(open_dir(mailbox));
        snprintf(path, sizeof path, "%s/tmp", mailbox);
        mbox_tmp_fd = open_dir(path);
        snprintf(path, sizeof path, "%s/new", mailbox);
        init_sync(&mbox_sync, open_dir(path));
    }

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (lfd < 0)
        die("socket");
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, (struct sockaddr *)&sa, sizeof sa) != 0)
        die("bind");
    if (listen(lfd, 4096) != 0)
        die("listen");

    ep = epoll_create1(EPOLL_CLOEXEC);
    efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep < 0 || efd < 0)
        die("epoll");
    struct epoll_event e = {.events = EPOLLIN, .data.ptr = &listen_tag};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &e) != 0)
        die("epoll_ctl");
    e.data.ptr = &done_tag;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, efd, &e) != 0)
        die("epoll_ctl");

    for (int i = 0; i < workers; i++) {
        pthread_t t;
        if (pthread_create(&t, NULL, worker, NULL) != 0)
            die("pthread_create");
        pthread_detach(t);
    }

    struct epoll_event evs[MAX_EVENTS];
    for (;;) {
        int n = epoll_wait(ep, evs, MAX_EVENTS, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die("epoll_wait");
        }
        for (int i = 0; i < n; i++) {
            void *p = evs[i].data.ptr;
            if (p == &listen_tag)
                on_accept(lfd);
            else if (p == &done_tag)
                on_done();
            else
                on_conn(p, evs[i].events);
        }
        release_graveyard();
    }
}
