#include "my_application.h"

#include <flutter_linux/flutter_linux.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "activity_channel.h"
#include "generated_plugin_registrant.h"
#include "ptt_keyboard_hook.h"

constexpr char kApplicationId[] = "app.corvel.corvel";
constexpr char kProgramName[] = "corvel";
constexpr char kWindowTitle[] = "Corvel";

struct _MyApplication {
  GtkApplication parent_instance;
  gchar** dart_entrypoint_arguments;  // Owned; the arguments after the program name.
  GtkWindow* window;                  // Not owned; the main window, null once destroyed.
  gboolean activated;                 // The first activation has built the window.
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

// A header bar on GNOME Shell and off X11; elsewhere the window manager draws the title.
static gboolean use_header_bar(GtkWindow* window) {
  GdkScreen* screen = gtk_window_get_screen(window);
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_SCREEN(screen)) {
    const gchar* wm_name = gdk_x11_screen_get_window_manager_name(screen);
    return g_strcmp0(wm_name, "GNOME Shell") == 0;
  }
#endif
  return TRUE;
}

static void set_title(GtkWindow* window) {
  if (!use_header_bar(window)) {
    gtk_window_set_title(window, kWindowTitle);
    return;
  }
  GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
  gtk_widget_show(GTK_WIDGET(header_bar));
  gtk_header_bar_set_title(header_bar, kWindowTitle);
  gtk_header_bar_set_show_close_button(header_bar, TRUE);
  gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
}

// Called when the main window is destroyed; a later activation must not present it.
static void window_destroy_cb(MyApplication* self) { self->window = nullptr; }

// Called when the view has drawn its first frame: only now does the window appear.
static void first_frame_cb(MyApplication*, FlView* view) {
  gtk_widget_show(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

static void present_window(MyApplication* self) {
  if (self->window == nullptr) return;  // Destroyed: the application is on its way out.
  gtk_widget_show(GTK_WIDGET(self->window));
  gtk_window_deiconify(self->window);
  gtk_window_present_with_time(self->window, 0);
}

// Builds the hidden main window around the Flutter view; it is shown at the first frame.
static void build_main_window(MyApplication* self) {
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(self)));
  self->window = window;
  self->activated = TRUE;
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(window_destroy_cb), self);
  set_title(window);
  gtk_window_set_default_size(window, 1280, 720);

  g_autoptr(FlDartProject) project = fl_dart_project_new();
  fl_dart_project_set_dart_entrypoint_arguments(project, self->dart_entrypoint_arguments);

  FlView* view = fl_view_new(project);
  GdkRGBA background_color;
  gdk_rgba_parse(&background_color, "#000000");
  fl_view_set_background_color(view, &background_color);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect_swapped(view, "first-frame", G_CALLBACK(first_frame_cb), self);
  gtk_widget_realize(GTK_WIDGET(view));

  fl_register_plugins(FL_PLUGIN_REGISTRY(view));
  FlBinaryMessenger* messenger = fl_engine_get_binary_messenger(fl_view_get_engine(view));
  activity_channel::Init(messenger);
  ptt_hook::Init(messenger);

  gtk_widget_grab_focus(GTK_WIDGET(view));
}

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  if (self->activated) {
    present_window(self);
    return;
  }
  build_main_window(self);
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  // Everything after the program name goes to Dart; an empty vector has no program name either.
  gchar** argv = *arguments;
  g_clear_pointer(&self->dart_entrypoint_arguments, g_strfreev);
  self->dart_entrypoint_arguments = g_strdupv(argv[0] != nullptr ? argv + 1 : argv);

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }
  g_application_activate(application);
  *exit_status = 0;
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
}

// Stops the host's services and releases its channels. Runs when the main loop has ended, however
// it ended (the last window closed, g_application_quit() with the window still open), and again
// from dispose; every step is safe to run twice.
static void my_application_tear_down(MyApplication* self) {
  // First, so that the key monitor and the cue player stop before the channels go.
  ptt_hook::Shutdown();
  activity_channel::Shutdown();
  if (self->window != nullptr) {
    g_signal_handlers_disconnect_by_data(self->window, self);
    self->window = nullptr;
  }
}

// Called when the main loop has ended. Dispose alone would not do: a window still open holds a
// reference to the application, which is then never disposed.
static void my_application_shutdown(GApplication* application) {
  my_application_tear_down(MY_APPLICATION(application));
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  my_application_tear_down(self);
  g_clear_pointer(&self->dart_entrypoint_arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
}

static void my_application_init(MyApplication*) {}

MyApplication* my_application_new() {
  // Set before the object exists and before GTK starts, so both see "corvel".
  g_set_prgname(kProgramName);
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", kApplicationId,
                                     "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr));
}
