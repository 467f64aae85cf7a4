#pragma once

namespace qv {

// Thread body of the program port server.
void ProgramPortServer(void*);
// Closes the server's sockets (ends a blocking wait for a connection).
void CloseProgramPortSockets();

}  // namespace qv
