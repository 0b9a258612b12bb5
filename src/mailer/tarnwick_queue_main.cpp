// tarnwick-queue: the producer command (mailer/QueueCommand).
#include "mailer/QueueCommand.h"

int main(int argc, char** argv) { return tw::RunQueueCommand(argc, argv); }
