#include <cstdio>
#include <string>

#include "src/shell/app.hpp"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  shell::App app(shell::AppPaths(shell::process_env()));
  app.set_assets([](std::string_view path) {
    shell::Asset a;
    a.mime = "text/html";
    a.body = std::string("<html><body><h1>hello ") + std::string(path) + "</h1></body></html>";
    a.csp = "default-src 'self'; script-src 'self'";
    return a;
  });
  app.set_command_handler([&](const std::string& cmd, zv::json args, const std::string& label, shell::ReplyFn reply) {
    if (cmd == "echo") return reply(args.dump());
    if (cmd == "quit") { reply(std::string("null")); app.request_exit(0); return; }
    reply(zv::fail("unknown " + cmd + " from " + label));
  });
  if (const char* s = getenv("TEST_SCRIPT")) app.add_user_script(s);
  app.add_message_handler("vesmarkTest", [](const std::string& m) { fprintf(stderr, "REPORT %s\n", m.c_str()); });
  auto st = app.create_window({});
  if (!st) { fprintf(stderr, "%s\n", st.error().c_str()); return 1; }
  app.show_main();
  return app.run();
}
