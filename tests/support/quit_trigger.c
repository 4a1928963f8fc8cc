// Preloaded into corvel by the quit tests, to end the program from inside as the Dart side or a
// plugin would. A thread of its own waits for one word on the FIFO named by
// CORVEL_QUIT_TRIGGER_FIFO:
//   "exit"  calls exit(0) on that thread, while the main loop and the program's threads run on;
//   "quit"  has the main loop call g_application_quit() on the running application.
#include <fcntl.h>
#include <gio/gio.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Called on the main loop.
static gboolean quit_application(gpointer data) {
  (void)data;
  g_application_quit(g_application_get_default());
  return G_SOURCE_REMOVE;
}

// Runs on the trigger's thread: the FIFO opens once the test opens it for writing.
static void* wait_for_word(void* fifo_path) {
  const int fd = open(fifo_path, O_RDONLY | O_CLOEXEC);
  free(fifo_path);
  if (fd < 0) return NULL;
  char word[16] = {0};
  const ssize_t length = read(fd, word, sizeof word - 1);
  close(fd);
  if (length <= 0) return NULL;
  if (strncmp(word, "exit", 4) == 0) exit(0);
  if (strncmp(word, "quit", 4) == 0) g_idle_add(quit_application, NULL);
  return NULL;
}

__attribute__((constructor)) static void start_quit_trigger(void) {
  const char* fifo_path = getenv("CORVEL_QUIT_TRIGGER_FIFO");
  if (fifo_path == NULL) return;
  char* owned_path = strdup(fifo_path);
  pthread_t thread;
  if (pthread_create(&thread, NULL, wait_for_word, owned_path) != 0) {
    free(owned_path);
    return;
  }
  pthread_detach(thread);
}
