/*
 * The references of bench/bench_nats.py (built as qlsn_nats_plain): plain libnats programs doing what
 * qlsn publish and qlsn stream nats:// do, without a device or a file.
 *
 *   qlsn_nats_plain js-publish URL STREAM SUBJECT MESSAGES BYTES   JetStream, asynchronous, all acknowledged
 *   qlsn_nats_plain publish URL SUBJECT MESSAGES BYTES             core NATS, flushed
 *   qlsn_nats_plain publish-headers URL SUBJECT MESSAGES BYTES     the same, each a message made with headers
 *   qlsn_nats_plain pull URL STREAM SUBJECT MESSAGES               a pull consumer reading MESSAGES
 *   qlsn_nats_plain delete URL STREAM                               removes a stream
 *   qlsn_nats_plain latency URL STREAM SUBJECT MESSAGES            now - Qlsn-Time of each live message
 *
 * Each prints one line: "seconds S bytes B" (latency: "p50_ms X p99_ms Y n N").
 */
#include <nats/nats.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Monotonic seconds, which setting the wall clock does not disturb; the zero is arbitrary, so use
   differences. */
static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Ends the program with status 1 on any status but NATS_OK, so code after a checked call can rely
   on its result. */
static void check(natsStatus s, const char *what) {
  if (s != NATS_OK) {
    fprintf(stderr, "qlsn_nats_plain: %s: %s\n", what, natsStatus_GetText(s));
    exit(1);
  }
}

/* Ascending order for qsort. A subtraction would not do: 1.7 - 1.2 cut to an int is 0 and would
   call the two equal. */
static int compare(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: see the comment at the top of bench/nats_plain.c\n");
    return 2;
  }
  const char *mode = argv[1], *url = argv[2];
  natsConnection *nc = NULL;
  jsCtx *js = NULL;
  /* Taken before connecting, so the printed seconds include the connection and, for js-publish,
     the creation of the stream. */
  const double start = now();
  check(natsConnection_ConnectTo(&nc, url), "connect");
  if (strcmp(mode, "publish") == 0 || strcmp(mode, "publish-headers") == 0) {
    const long messages = atol(argv[4]), bytes = atol(argv[5]);
    char *body = calloc(1, (size_t)bytes);
    const int headers = strcmp(mode, "publish-headers") == 0;
    for (long i = 0; i < messages; ++i) {
      if (!headers) {
        check(natsConnection_Publish(nc, argv[3], body, (int)bytes), "publish");
        continue;
      }
      /* A message with headers, as the format has them: made, then sent. */
      natsMsg *m = NULL;
      check(natsMsg_Create(&m, argv[3], NULL, body, (int)bytes), "message");
      natsMsgHeader_Set(m, "Qlsn-Session", "0123456789abcdef0123456789abcdef");
      natsMsgHeader_Set(m, "Qlsn-First-Frame", "123456789");
      natsMsgHeader_Set(m, "Qlsn-Frames", "23456");
      check(natsConnection_PublishMsg(nc, m), "publish");
      natsMsg_Destroy(m);
    }
    /* Publishing may leave data in the client's buffer. The flush waits up to 60 s for the
       server's reply to a ping, so the time covers the server having taken the messages in. */
    check(natsConnection_FlushTimeout(nc, 60000), "flush");
    printf("seconds %.6f bytes %ld\n", now() - start, messages * bytes);
  } else if (strcmp(mode, "js-publish") == 0) {
    const long messages = atol(argv[5]), bytes = atol(argv[6]);
    jsOptions o;
    jsOptions_Init(&o);
    /* Room for 16777216 unacknowledged messages; at the limit js_PublishMsgAsync would stall and
       the wait would enter the figure. */
    o.PublishAsync.MaxPending = 1 << 24;
    check(natsConnection_JetStream(&js, nc, &o), "jetstream");
    jsStreamConfig c;
    jsStreamConfig_Init(&c);
    c.Name = argv[3];
    const char *subjects[] = {argv[4]};
    c.Subjects = subjects;
    c.SubjectsLen = 1;
    check(js_AddStream(NULL, js, &c, NULL, NULL), "add stream");
    char *body = calloc(1, (size_t)bytes);
    char id[64];
    for (long i = 0; i < messages; ++i) {
      natsMsg *m = NULL;
      check(natsMsg_Create(&m, argv[4], NULL, body, (int)bytes), "message");
      /* The server drops an id it has already seen within the stream's duplicate window. Each run
         starts again at plain.0, so a repeat needs a fresh stream or an elapsed window. */
      snprintf(id, sizeof id, "plain.%ld", i);
      natsMsgHeader_Set(m, "Nats-Msg-Id", id);
      /* On success the library takes the message over and sets m to NULL, so the destroy below has
         nothing left to free. */
      check(js_PublishMsgAsync(js, &m, NULL), "publish");
      natsMsg_Destroy(m);
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    /* In milliseconds. The clock is read after the acknowledgements are in, not after the last
       send. */
    po.MaxWait = 60000;
    check(js_PublishAsyncComplete(js, &po), "acknowledgements");
    printf("seconds %.6f bytes %ld\n", now() - start, messages * bytes);
  } else if (strcmp(mode, "pull") == 0) {
    const long messages = atol(argv[5]);
    check(natsConnection_JetStream(&js, nc, NULL), "jetstream");
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = argv[3];
    /* No acknowledgements go back, so the figure is that of reading alone. */
    so.Config.AckPolicy = js_AckNone;
    natsSubscription *sub = NULL;
    check(js_PullSubscribe(&sub, js, argv[4], NULL, NULL, &so, NULL), "subscribe");
    long got = 0, bytes = 0;
    while (got < messages) {
      natsMsgList list = {0};
      jsFetchRequest req;
      jsFetchRequest_Init(&req);
      /* Asks for no more than is still missing: with full batches, 1000 messages come as 256, 256,
         256 and 232. */
      req.Batch = messages - got < 256 ? (int)(messages - got) : 256;
      req.MaxBytes = 16 << 20;
      /* In nanoseconds: 5000 ms times 1000000 is 5 s. */
      req.Expires = (int64_t)5000 * 1000000;
      check(natsSubscription_FetchRequest(&list, sub, &req), "fetch");
      for (int i = 0; i < list.Count; ++i) bytes += natsMsg_GetDataLength(list.Msgs[i]);
      got += list.Count;
      natsMsgList_Destroy(&list);
    }
    printf("seconds %.6f bytes %ld\n", now() - start, bytes);
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  } else if (strcmp(mode, "delete") == 0) {
    check(natsConnection_JetStream(&js, nc, NULL), "jetstream");
    check(js_DeleteStream(js, argv[3], NULL, NULL), "delete stream");
  } else if (strcmp(mode, "latency") == 0) {
    const long messages = atol(argv[5]);
    check(natsConnection_JetStream(&js, nc, NULL), "jetstream");
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = argv[3];
    so.Ordered = true;
    /* Delivery starts with messages stored after the subscription; older ones would show their age
       instead of the latency. */
    so.Config.DeliverPolicy = js_DeliverNew;
    natsSubscription *sub = NULL;
    check(js_SubscribeSync(&sub, js, argv[4], NULL, &so, NULL), "subscribe");
    double *ms = calloc((size_t)messages, sizeof *ms);
    long n = 0;
    while (n < messages) {
      natsMsg *m = NULL;
      check(natsSubscription_NextMsg(&m, sub, 10000), "next");
      const char *t = NULL;
      struct timespec wall;
      /* Read before the header is parsed, so that parsing is not counted. It is the wall clock
         because Qlsn-Time is a date, and the result depends on both clocks agreeing. */
      clock_gettime(CLOCK_REALTIME, &wall);
      if (natsMsgHeader_Get(m, "Qlsn-Time", &t) == NATS_OK) {
        struct tm tm = {0};
        int us = 0;
        if (sscanf(t, "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                   &tm.tm_sec, &us) == 7) {
          /* struct tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2. timegm
             then takes the fields as UTC, where mktime would apply the local zone. */
          tm.tm_year -= 1900;
          tm.tm_mon -= 1;
          const double sent = (double)timegm(&tm) + us / 1e6;
          ms[n++] = ((double)wall.tv_sec + wall.tv_nsec / 1e9 - sent) * 1000.0;
        }
      }
      natsMsg_Destroy(m);
    }
    qsort(ms, (size_t)n, sizeof *ms, compare);
    /* Indexes into the sorted array: for n = 1000, entries 500 and 990. */
    printf("p50_ms %.3f p99_ms %.3f n %ld\n", ms[n / 2], ms[(n * 99) / 100], n);
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  } else {
    fprintf(stderr, "qlsn_nats_plain: unknown mode %s\n", mode);
    return 2;
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return 0;
}
