/* A qemu TCG plugin (qemu 7.2's plugin interface, version 1) that counts the guest
 * instructions an emulated program executes, per guest thread, and writes the running total
 * to a file every 200 ms (one decimal number, rewritten in place) and once more at exit.
 * Debian's qemu ships no plugins and no plugin header: the few declarations used are below.
 *
 *   cc -shared -fPIC -O2 -o qemu_insn_count.so bench/qemu_insn_count.c -lpthread
 *   qemu-aarch64 -plugin ./qemu_insn_count.so,out=/tmp/count PROGRAM ...
 *
 * Each translated block adds its instruction count to its thread's counter when it runs, so
 * the total is exact up to the last 200 ms. */
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The plugin interface of qemu 7.2. */
typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
typedef struct qemu_info_t qemu_info_t;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS = 0 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb* tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void* userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);

#define EXPORT __attribute__((visibility("default")))
EXPORT int qemu_plugin_version = 1;

enum { THREAD_SLOTS = 1024 };
static uint64_t counts[THREAD_SLOTS]; /* slot i: written by guest thread (vCPU) i only */
static uint64_t overflow;             /* threads beyond the slots, atomically */
static int out_fd = -1;

static void tb_executed(unsigned int vcpu_index, void* userdata) {
  const uint64_t n = (uint64_t)(uintptr_t)userdata;
  if (vcpu_index < THREAD_SLOTS) {
    counts[vcpu_index] += n;
  } else {
    __atomic_fetch_add(&overflow, n, __ATOMIC_RELAXED);
  }
}

static void tb_translated(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  qemu_plugin_register_vcpu_tb_exec_cb(tb, tb_executed, QEMU_PLUGIN_CB_NO_REGS,
                                       (void*)(uintptr_t)qemu_plugin_tb_n_insns(tb));
}

static void write_total(void) {
  uint64_t total = __atomic_load_n(&overflow, __ATOMIC_RELAXED);
  for (int i = 0; i < THREAD_SLOTS; ++i) total += __atomic_load_n(&counts[i], __ATOMIC_RELAXED);
  char text[32];
  const int len = snprintf(text, sizeof text, "%-20" PRIu64 "\n", total);
  if (pwrite(out_fd, text, (size_t)len, 0) != len) return;
}

static void* writer(void* unused) {
  (void)unused;
  const struct timespec pause = {0, 200 * 1000 * 1000};
  for (;;) {
    nanosleep(&pause, NULL);
    write_total();
  }
  return NULL;
}

static void at_exit(qemu_plugin_id_t id, void* userdata) {
  (void)id;
  (void)userdata;
  write_total();
}

EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc, char** argv) {
  (void)info;
  const char* out = NULL;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) == 0) out = argv[i] + 4;
  }
  if (!out) {
    fprintf(stderr, "qemu_insn_count: give out=FILE\n");
    return -1;
  }
  out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0) {
    perror(out);
    return -1;
  }
  pthread_t thread;
  if (pthread_create(&thread, NULL, writer, NULL) != 0) return -1;
  pthread_detach(thread);
  qemu_plugin_register_vcpu_tb_trans_cb(id, tb_translated);
  qemu_plugin_register_atexit_cb(id, at_exit, NULL);
  return 0;
}
