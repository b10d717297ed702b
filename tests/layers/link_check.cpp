// Linked with one layer whole and the layers below it: it builds only while
// the layer calls nothing above itself.
int main() { return 0; }
