// Preloaded into the MCP "everything" server by the connectivity tests: a listen() that names
// only a port binds 127.0.0.1, so the test server is never reachable from other machines. With
// TALLOWBY_LISTEN_PORT_FILE set, the port the server got is written there once it listens
// (written aside and renamed, so a reader never sees half a number): the tests start the server
// on port 0 and read its port back, instead of racing other tests for a port picked up front.
const fs = require("fs");
const net = require("net");
const portFile = process.env.TALLOWBY_LISTEN_PORT_FILE;
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const port = args[0];
  const portOnly =
    (typeof port === "number" || (typeof port === "string" && /^\d+$/.test(port))) &&
    typeof args[1] !== "string";
  if (portOnly) {
    args.splice(1, 0, "127.0.0.1");
  }
  if (portFile) {
    this.once("listening", () => {
      fs.writeFileSync(portFile + ".part", String(this.address().port));
      fs.renameSync(portFile + ".part", portFile);
    });
  }
  return listen.apply(this, args);
};
