// Entry of the tray quick panel's page. A placeholder until the panel lands.
import "./style.css";
import "./tray-panel.css";

document.documentElement.dataset.entry = "tray-panel";
