/* A macOS library for the runner's tests, in C against libSystem alone:
   each function uses one thing the runner must give with macOS's meaning. */
#include <crt_externs.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlocale.h>

/* Volatile: the compiler cannot fold the initializer into the data. */
static volatile int initializer_runs;
static char goodbye_path[1024];

__attribute__((constructor)) static void start(void) { initializer_runs += 1; }

/* Writes the file that the test names: it ran at unload. */
__attribute__((destructor)) static void stop(void) {
    if (!goodbye_path[0]) return;
    FILE* file = fopen(goodbye_path, "w");
    if (file) {
        fputs("unloaded\n", file);
        fclose(file);
    }
}

int fixture_initializer_runs(void) { return initializer_runs; }
void fixture_say_goodbye_to(const char* path) { strncpy(goodbye_path, path, sizeof goodbye_path - 1); }

/* Called through a stub: its lazy pointer must be bound at load. */
long fixture_length(const char* text) { return (long)strlen(text); }

/* errno after a failed open, as macOS numbers it. */
int fixture_open_errno(const char* path, int no_follow) {
    errno = 0;
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
    if (descriptor >= 0) {
        close(descriptor);
        return 0;
    }
    return errno;
}

/* The size, the modification second and the kind of a file. */
long long fixture_stat(const char* path, long* modified, int* regular) {
    struct stat status;
    if (stat(path, &status) != 0) return -errno;
    *modified = status.st_mtimespec.tv_sec;
    *regular = S_ISREG(status.st_mode);
    return status.st_size;
}

/* A thread that waits for a condition the caller's thread sets. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int stage;

static void* worker(void* argument) {
    pthread_mutex_lock(&lock);
    while (stage == 0) pthread_cond_wait(&changed, &lock);
    stage = 2;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
    return (void*)((long)argument * 2);
}

long fixture_thread(long value) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, worker, (void*)value) != 0) return -1;
    pthread_mutex_lock(&lock);
    stage = 1;
    pthread_cond_broadcast(&changed);
    while (stage != 2) pthread_cond_wait(&changed, &lock);
    pthread_mutex_unlock(&lock);
    void* result = NULL;
    if (pthread_join(thread, &result) != 0) return -1;
    return (long)result;
}

/* A key's value is the thread's own. */
static pthread_key_t key;
static pthread_once_t key_once = PTHREAD_ONCE_INIT;
static void make_key(void) { pthread_key_create(&key, NULL); }
static void* read_key(void* unused) {
    (void)unused;
    return pthread_getspecific(key);
}
int fixture_thread_key(void) {
    pthread_once(&key_once, make_key);
    pthread_setspecific(key, &key);
    pthread_t thread;
    void* seen = &key;
    if (pthread_create(&thread, NULL, read_key, NULL) != 0 || pthread_join(thread, &seen) != 0) return -1;
    return pthread_getspecific(key) == &key && seen == NULL;
}

/* A timed wait that times out: ETIMEDOUT as macOS numbers it. */
int fixture_timed_wait(void) {
    struct timespec until = {0, 0};
    pthread_mutex_lock(&lock);
    const int result = pthread_cond_timedwait(&changed, &lock, &until);
    pthread_mutex_unlock(&lock);
    return result;
}

/* Runs shell -c script with only the inherited descriptor (and /dev/null
   as its input) open; the exit status or, when a signal ended it, minus
   the signal's number. */
int fixture_spawn(const char* shell, const char* script, int inherited) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addinherit_np(&actions, inherited);
    posix_spawn_file_actions_addinherit_np(&actions, 2);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT | POSIX_SPAWN_SETSIGMASK);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    char* const argv[] = {(char*)shell, (char*)"-c", (char*)script, NULL};
    pid_t child = 0;
    const int failed = posix_spawn(&child, shell, &actions, &attributes, argv, *_NSGetEnviron());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed) return 1000 + failed;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 2000 + errno;
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3000;
}

/* The library keeps itself loaded, as the plug-in does. */
int fixture_pin(void) {
    Dl_info information;
    if (dladdr((const void*)&fixture_pin, &information) == 0 || !information.dli_fname) return 0;
    return dlopen(information.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != NULL;
}

/* dladdr names this library and the function. */
const char* fixture_own_name(void) {
    Dl_info information;
    if (dladdr((const void*)&fixture_own_name, &information) == 0) return NULL;
    return information.dli_sname;
}

/* A resource limit's soft value; -1 when getrlimit fails. */
long long fixture_soft_limit(int resource) {
    struct rlimit limit;
    return getrlimit(resource, &limit) == 0 ? (long long)limit.rlim_cur : -1;
}

/* The character category's name of the thread's locale, as uselocale and
   querylocale tell it after the thread takes locale (0: the global one). */
const char* fixture_thread_ctype(locale_t locale) {
    if (locale) uselocale(locale);
    const char* name = querylocale(LC_CTYPE_MASK, uselocale(NULL));
    if (locale) uselocale(LC_GLOBAL_LOCALE);
    return name;
}
