// tarnwick-sendmail: the sendmail-compatible front end. Queues the message
// on standard input for the service, lists the queue (-bp) or asks the
// service to flush it (-q).
#include "mailer/SendmailCommand.h"

int main(int argc, char** argv) { return tw::RunSendmail(argc, argv); }
