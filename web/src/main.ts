// Entry of the main window's page. A placeholder until the interface lands: it only marks
// that the module ran, so tests can tell a loaded page from a blocked one.
import "./style.css";

document.documentElement.dataset.entry = "main";
