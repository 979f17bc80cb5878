// wyx: the listener's command-line program.
int main() { return 0; }
