#ifndef RUNNER_APP_MY_APPLICATION_H_
#define RUNNER_APP_MY_APPLICATION_H_

#include <gtk/gtk.h>

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// Creates the application object of this process; the caller owns the reference.
MyApplication* my_application_new();

#endif  // RUNNER_APP_MY_APPLICATION_H_
